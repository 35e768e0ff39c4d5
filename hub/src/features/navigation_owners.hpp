#pragma once

// Which service session has taken navigation of which device, as the events
// told: a session's entry comes with its first navigation event that names a
// device and goes with its "session-stopped". Device ids are compared in
// ASCII upper case, session ids as given.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "framework/ordered_json.hpp"

namespace device_manager::features::navigation_owners {

class Owners {
public:
    void insert(std::string_view session_id, std::string_view device_id);
    void clear_session(std::string_view session_id);
    bool known(std::string_view session_id) const;
    bool owns(std::string_view session_id, std::string_view device_id) const;

private:
    std::map<std::string, std::set<std::string>, std::less<>> _sessions;
};

// Every event frame of the service; other shapes are ignored.
void observe_event(const device_manager::ordered_json& frame);
bool known(std::string_view session_id);
bool owns(std::string_view session_id, std::string_view device_id);

// Tests: empties the process-wide table.
void reset_for_test();

}  // namespace device_manager::features::navigation_owners
