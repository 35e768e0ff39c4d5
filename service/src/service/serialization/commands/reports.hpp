#pragma once

// Reports of client commands that are incomplete or use old spellings: a log
// line and an event, each key at most once per window, process-wide. Any
// thread; the gates sit under one mutex.

#include <cstdint>
#include <functional>
#include <string_view>

namespace korva::serialization::commands {

inline constexpr std::uint64_t report_interval_ms = 30000;
inline constexpr std::uint64_t read_error_interval_ms = 1000;

// Milliseconds of the clock the gates read (the steady clock unless a test
// sets its own; an empty function puts the steady clock back).
void set_report_clock(std::function<std::uint64_t()> now_ms);
// Forgets every gate (tests).
void reset_report_gates();

// The command took its value from `deprecated_field` instead of `replacement`:
// WARNING line and "command-deprecated" event, or only a TRACE line without
// `emit_event`.
void report_deprecated_usage(std::string_view command, std::string_view replacement,
                             std::string_view deprecated_field, bool emit_event);
// The command lacks its required value: ERROR line and "invalid-value" event.
void report_missing_value(std::string_view command);
// A value was refused or changed: WARNING line and "invalid-value" event,
// gated per context and field.
void report_invalid_value(std::string_view context, std::string_view field,
                          std::string_view reason);
// A permutation text of the command was off the grammar and read as XYZ.
void report_invalid_permutation(std::string_view command);
// A command whose payload could not be used: a TRACE line.
void report_unparsed_command(std::string_view command);
// A deprecated command name: an event on every call, no line.
void publish_command_deprecated(std::string_view command, std::string_view message);

// The read-error record of one wire version may go out; `suppressed` is then
// the number held back since the last one.
bool pass_read_error_gate(std::uint32_t wire_version, std::uint32_t& suppressed);

}  // namespace korva::serialization::commands
