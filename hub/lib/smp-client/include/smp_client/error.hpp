#pragma once

// The library's one error value and its log, which the host program points
// at its own log writer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "serial_port/expected.hpp"
#include "serial_port/serial_port.hpp"

namespace smp_client {

using serial_port::Ok;
using serial_port::unexpected;

struct Error {
    std::string message;
    // The port's error, where the port failed.
    std::optional<serial_port::Error> cause;

    // The message, then the cause's where it says more.
    std::string text() const;
};

Error error(std::string message);
// The port's error as the exchange's, its text unchanged.
Error port_error(serial_port::Error cause);
Error port_error(std::string message, serial_port::Error cause);

template <class T = Ok>
using Result = serial_port::Expected<T, Error>;

enum class Level { Trace, Debug, Info, Warn, Error };

struct LogSink {
    std::function<bool(Level, std::string_view target)> enabled;
    std::function<void(Level, std::string_view target, std::string_view message)> write;
};

// Replaces the sink; an empty one drops every record. Thread-safe.
void set_log_sink(LogSink sink);
bool log_enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message);

}  // namespace smp_client
