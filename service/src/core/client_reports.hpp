#pragma once

// What a client's input makes the service report (an unknown id, a refused
// member, a value out of range) goes out at most once a second per session
// and kind, through the time gate the command reader's reports use: the first
// whole, each later one with the count held back since. A client repeating
// its mistake at message rate then costs the log and the event bus nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/gate_table.hpp"

namespace korva::core {

inline constexpr std::uint64_t client_report_interval_ms = 1000;

// " (N more suppressed)", or nothing when none was.
inline std::string suppressed_suffix(std::uint32_t suppressed) {
    return suppressed == 0 ? std::string() : fmt::format(" ({} more suppressed)", suppressed);
}

// Gates by session and kind, in one bounded table; any thread. The owner
// forgets a session once it has stopped. A report in flight as its session
// stops may come after that forget: given the session itself, a gate made
// for a session no longer alive is let go of again at once.
template <class Kind>
class client_report_gates {
public:
    explicit client_report_gates(std::size_t capacity = default_gate_capacity)
        : _gates(client_report_interval_ms, capacity) {}

    // The report may go out now: the count held back since the last one.
    // `calls` reports at once count as that many (see time_gate).
    std::optional<std::uint32_t> pass(std::uint32_t session_id, Kind kind, std::uint64_t now_ms,
                                      std::uint32_t calls = 1) {
        return _gates.pass(std::pair{session_id, std::move(kind)}, now_ms, calls);
    }
    // Session: any type with id() and is_alive(). Alive is asked after the
    // gate is made, so that it is seen stopped whenever the forget came first.
    template <class Session>
        requires requires(const Session& s) { s.is_alive(); }
    std::optional<std::uint32_t> pass(const Session& session, Kind kind, std::uint64_t now_ms,
                                      std::uint32_t calls = 1) {
        auto held = pass(session.id(), std::move(kind), now_ms, calls);
        if (!session.is_alive()) forget(session.id());
        return held;
    }
    // A session that stopped reports nothing more.
    void forget(std::uint32_t session_id) {
        _gates.erase_from(std::pair{session_id, Kind{}},
                          [&](const auto& key) { return key.first == session_id; });
    }
    bool holds(std::uint32_t session_id) const {
        return _gates.any_from(std::pair{session_id, Kind{}},
                               [&](const auto& key) { return key.first == session_id; });
    }
    std::size_t size() const { return _gates.size(); }

private:
    gate_table<std::pair<std::uint32_t, Kind>> _gates;
};

}  // namespace korva::core
