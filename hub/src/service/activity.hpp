#pragma once

// The in-memory log of recent service events for the web UI's events page:
// each event frame (and each of the hub's own synthetic events) becomes one
// entry at the front of a queue of at most 200, newest first. Nothing is
// persisted.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ordered_json.hpp"

namespace device_manager::framework {
class AppHandle;
}

namespace device_manager::service::activity_queue {

inline constexpr std::size_t capacity = 200;

struct RawEvent {
    std::string id;          // decimal, unique for the life of the process
    std::uint64_t time = 0;  // ms since the Unix epoch when built
    std::string name;
    std::optional<std::string> category;
    std::optional<std::string> level;
    std::optional<std::string> message;
    device_manager::ordered_json data;  // null when absent
    device_manager::ordered_json raw;   // the frame as received, or a reconstruction

    // "name" when it is a string, else "unknown"; the three optional texts
    // only when they are strings.
    static RawEvent from_frame(const device_manager::ordered_json& frame);
    static RawEvent from_frame(device_manager::ordered_json&& frame);  // the frame becomes "raw"
    // A text frame that is not JSON.
    static RawEvent unparseable(std::string_view text);
    static RawEvent synthetic(std::string name, std::string category, device_manager::ordered_json data);

    // Absent optionals left out.
    device_manager::ordered_json to_json() const&;
    device_manager::ordered_json to_json() &&;
    // Compact UTF-8 text, keys in the order id, time, name, category, level,
    // message, data, raw (a frame's own members in the frame's order).
    std::string to_text() const;
};

class ActivityQueue {
public:
    // At the front; past the capacity the oldest entry goes.
    void push(RawEvent entry);
    std::vector<RawEvent> snapshot() const;  // newest first
    void clear();

private:
    mutable std::mutex _mutex;
    std::deque<RawEvent> _entries;
};

// One of the hub's own events: at the front of the application's queue and
// to the pages, as an event the service sent would be.
void record_hub_event(framework::AppHandle& app, const RawEvent& entry);

// The two commands' results.
device_manager::ordered_json get_activity_events(const ActivityQueue& queue);  // array, newest first
void clear_activity_events(ActivityQueue& queue);

// Tests: the next entry gets id "1".
void reset_ids_for_test();

}  // namespace device_manager::service::activity_queue
