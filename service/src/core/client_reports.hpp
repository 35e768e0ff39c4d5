#pragma once

// What a client's input makes the service report (an unknown id, a refused
// member, a value out of range) goes out at most once a second per session
// and kind, through the time gate the command reader's reports use: the first
// whole, each later one with the count held back since. A client repeating
// its mistake at message rate then costs the log and the event bus nothing.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/time_gate.hpp"

namespace korva::core {

inline constexpr std::uint64_t client_report_interval_ms = 1000;

// " (N more suppressed)", or nothing when none was.
inline std::string suppressed_suffix(std::uint32_t suppressed) {
    return suppressed == 0 ? std::string() : fmt::format(" ({} more suppressed)", suppressed);
}

// Gates by session and kind, made on first use; any thread.
template <class Kind>
class client_report_gates {
public:
    // The report may go out now: the count held back since the last one.
    // `calls` reports at once count as that many (see time_gate).
    std::optional<std::uint32_t> pass(std::uint32_t session_id, Kind kind, std::uint64_t now_ms,
                                      std::uint32_t calls = 1) {
        std::lock_guard lock(_mutex);
        auto it = _gates.find({session_id, kind});
        if (it == _gates.end())
            it = _gates.emplace(std::pair{session_id, kind}, time_gate{client_report_interval_ms})
                     .first;
        return it->second.pass(now_ms, calls);
    }
    // A session that stopped reports nothing more.
    void forget(std::uint32_t session_id) {
        std::lock_guard lock(_mutex);
        auto it = _gates.lower_bound({session_id, Kind{}});
        while (it != _gates.end() && it->first.first == session_id) it = _gates.erase(it);
    }

private:
    std::mutex _mutex;
    std::map<std::pair<std::uint32_t, Kind>, time_gate> _gates;
};

}  // namespace korva::core
