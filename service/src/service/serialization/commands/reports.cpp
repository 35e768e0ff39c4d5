#include "service/serialization/commands/reports.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/lasting.hpp"
#include "core/log.hpp"
#include "core/time_gate.hpp"
#include "service/events/event_system.hpp"
#include "service/events/input_events.hpp"

namespace korva::serialization::commands {

namespace {

namespace log = core::log;
namespace events = service::events;

constexpr std::string_view source = "src/service/serialization/v3_1/to_internal";

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

struct gates {
    std::mutex mutex;
    std::function<std::uint64_t()> now_ms;
    // Keys are fixed texts of the conversion, so the table stays small.
    std::map<std::string, core::time_gate, std::less<>> by_key;
    std::array<core::time_gate, 2> read_errors{core::time_gate{read_error_interval_ms},
                                               core::time_gate{read_error_interval_ms}};
};

gates& table() {
    static core::lasting<gates> g;
    return *g;
}

// Opens as the time gate does; `suppressed` receives the calls it turned away.
bool pass(core::time_gate& g, std::uint64_t now, std::uint32_t& suppressed) {
    const auto held = g.pass(now);
    if (held) suppressed = *held;
    return held.has_value();
}

std::uint64_t now_locked(gates& g) {
    return g.now_ms ? g.now_ms() : steady_ms();
}

bool pass_key(std::string_view key) {
    auto& g = table();
    std::lock_guard lock(g.mutex);
    auto it = g.by_key.find(key);
    if (it == g.by_key.end())
        it = g.by_key.emplace(std::string(key), core::time_gate{report_interval_ms}).first;
    std::uint32_t suppressed = 0;
    return pass(it->second, now_locked(g), suppressed);
}

template <class T>
void enqueue(std::string message, T payload) {
    events::event_bus::instance().enqueue(events::event<T>(std::move(message), std::move(payload)));
}

}  // namespace

void set_report_clock(std::function<std::uint64_t()> now_ms) {
    auto& g = table();
    std::lock_guard lock(g.mutex);
    g.now_ms = std::move(now_ms);
}

void reset_report_gates() {
    auto& g = table();
    std::lock_guard lock(g.mutex);
    g.by_key.clear();
    for (auto& gate : g.read_errors) gate = core::time_gate{read_error_interval_ms};
}

void report_deprecated_usage(std::string_view command, std::string_view replacement,
                             std::string_view deprecated_field, bool emit_event) {
    if (!pass_key(command)) return;
    if (!emit_event) {
        if (log::is_enabled(log::severity::TRACE))
            log::log_fmt(log::severity::TRACE, source, "report_deprecated_usage", __LINE__,
                         "Command '{}' uses deprecated field '{}'. Use '{}' instead.", command,
                         deprecated_field, replacement);
        return;
    }
    if (log::is_enabled(log::severity::WARNING))
        log::log_fmt(log::severity::WARNING, source, "report_deprecated_usage", __LINE__,
                     "[command_deprecated_event] Command '{}' uses deprecated field '{}'. Use "
                     "'{}' instead.",
                     command, deprecated_field, replacement);
    enqueue(fmt::format("Field '{}' is deprecated. Use '{}' instead.", deprecated_field,
                        replacement),
            events::command_deprecated_event_data{std::string(command)});
}

void report_missing_value(std::string_view command) {
    std::array<char, 96> key{};
    const auto end = fmt::format_to_n(key.data(), key.size(), "{}_missing", command);
    if (!pass_key(std::string_view(key.data(), std::min(end.size, key.size())))) return;
    if (log::is_enabled(log::severity::ERROR))
        log::log_fmt(log::severity::ERROR, source, "report_missing_value", __LINE__,
                     "[invalid_value_event] Command '{}' missing required parameter.", command);
    enqueue(std::string(), events::invalid_value_event_data{"parameters", "Field is missing",
                                                            std::string(command)});
}

void report_invalid_value(std::string_view context, std::string_view field,
                          std::string_view reason) {
    if (!pass_key(fmt::format("{}:{}", context, field))) return;
    if (log::is_enabled(log::severity::WARNING))
        log::log_fmt(log::severity::WARNING, source, "report_invalid_value", __LINE__,
                     "[invalid_value_event] Command '{}' field '{}': {}.", context, field,
                     reason);
    enqueue(std::string(),
            events::invalid_value_event_data{std::string(field), std::string(reason),
                                             std::string(context)});
}

void report_invalid_permutation(std::string_view command) {
    if (!pass_key(fmt::format("{}:permutation", command))) return;
    if (log::is_enabled(log::severity::ERROR))
        log::log_fmt(log::severity::ERROR, source, "report_invalid_permutation", __LINE__,
                     "Command '{}': invalid basis permutation, expected [+-_]?[xXyYzZ]{{3}}, "
                     "using default",
                     command);
}

void report_unparsed_command(std::string_view command) {
    if (!log::is_enabled(log::severity::TRACE) || !pass_key(fmt::format("{}:unparsed", command)))
        return;
    log::log_fmt(log::severity::TRACE, source, "to_internal", __LINE__, "Unable to parse '{}' command",
                 command);
}

void publish_command_deprecated(std::string_view command, std::string_view message) {
    enqueue(std::string(message), events::command_deprecated_event_data{std::string(command)});
}

bool pass_read_error_gate(std::uint32_t wire_version, std::uint32_t& suppressed) {
    auto& g = table();
    std::lock_guard lock(g.mutex);
    return pass(g.read_errors[wire_version == 0 ? 0 : 1], now_locked(g), suppressed);
}

}  // namespace korva::serialization::commands
