#include "smp_client/error.hpp"

#include <memory>
#include <mutex>

namespace smp_client {

std::string Error::text() const {
    if (!cause || cause->message.empty() || cause->message == message) return message;
    return message + ": " + cause->message;
}

Error error(std::string message) { return Error{std::move(message), std::nullopt}; }

Error port_error(serial_port::Error cause) {
    std::string message = cause.message;
    return Error{std::move(message), std::move(cause)};
}

Error port_error(std::string message, serial_port::Error cause) { return Error{std::move(message), std::move(cause)}; }

namespace {

std::mutex sink_mutex;
std::shared_ptr<const LogSink> sink;

std::shared_ptr<const LogSink> current() {
    std::lock_guard lock(sink_mutex);
    return sink;
}

}  // namespace

void set_log_sink(LogSink replacement) {
    auto next = replacement.write ? std::make_shared<const LogSink>(std::move(replacement)) : nullptr;
    std::lock_guard lock(sink_mutex);
    sink = std::move(next);
}

bool log_enabled(Level level, std::string_view target) {
    const auto s = current();
    return s && (!s->enabled || s->enabled(level, target));
}

void log(Level level, std::string_view target, std::string_view message) {
    const auto s = current();
    if (s && (!s->enabled || s->enabled(level, target))) s->write(level, target, message);
}

}  // namespace smp_client
