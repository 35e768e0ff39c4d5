#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace korva::core::log {
namespace {

// Built on first use: settings log from static initialisers of other files,
// which may run before this file's. It has no destructor to run at exit,
// while a running service's threads may still log.
static_assert(std::is_trivially_destructible_v<logger>);
logger& the_logger() {
    static logger instance;
    return instance;
}

std::string_view file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void set_min_severity(std::int32_t level) noexcept {
    g_min_level.store(level, std::memory_order_relaxed);
}

std::string format_line(severity s, std::string_view file, std::string_view function,
                        std::uint64_t line, std::string_view message) {
    const auto name = file_name(file);
    switch (s) {
        case severity::TRACE: return fmt::format("TRACE {}:{} :: {}\n", name, line, message);
        case severity::DEBUG:
            return fmt::format("DEBUG {}:{} ({}) :: {}\n", name, line, function, message);
        case severity::INFO: return fmt::format("INFO {}:{} :: {}\n", name, line, message);
        case severity::WARNING: return fmt::format("WARNING {}:{} :: {}\n", name, line, message);
        case severity::ERROR:
            return fmt::format("ERROR {}:{} at: {} :: {}\n", name, function, line, message);
        case severity::FATAL: break;
    }
    // FATAL, and every value outside the enumeration.
    return fmt::format("FATAL {}:{} at: {} :: {}\n", name, function, line, message);
}

void logger::log(severity s, std::string_view file, std::string_view function, std::uint64_t line,
                 std::string_view message) const {
    if (const sink* current = _sink.load(std::memory_order_acquire)) {
        current->callback(s, file, function, line, message, current->user);
        return;
    }
    log_print(s, file, function, line, message);
}

void logger::log_print(severity s, std::string_view file, std::string_view function,
                       std::uint64_t line, std::string_view message) {
    const auto text = format_line(s, file, function, line, message);
    const int fd = static_cast<std::int32_t>(s) <= static_cast<std::int32_t>(severity::INFO) &&
                           static_cast<std::int32_t>(s) >= 0
                       ? STDOUT_FILENO
                       : STDERR_FILENO;
    // Straight to the descriptor, the whole line at once: a stream's buffer
    // would hold records back and hand them out in pieces cut at its size,
    // among other writers' lines, and the last of them only at exit.
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Every sink ever set. Not a static object: a thread of a service still
// running as the process exits logs through its sink after the static objects
// are gone.
struct logger::sinks {
    std::mutex mutex;
    std::vector<std::unique_ptr<const sink>> all;
};

void logger::set_logger(callback_t callback, void* user) {
    const sink* next = nullptr;
    if (callback) {
        auto owned = std::make_unique<const sink>(sink{std::move(callback), user});
        next = owned.get();
        sinks* kept = _sinks.load(std::memory_order_acquire);
        if (!kept) {
            auto fresh = std::make_unique<sinks>();
            if (_sinks.compare_exchange_strong(kept, fresh.get())) kept = fresh.release();
        }
        std::lock_guard lock(kept->mutex);
        kept->all.push_back(std::move(owned));
    }
    _sink.store(next, std::memory_order_release);
}

void logger::release_sinks() {
    _sink.store(nullptr, std::memory_order_release);
    delete _sinks.exchange(nullptr);
}

void set_logger_callback(callback_t callback, void* user) {
    the_logger().set_logger(std::move(callback), user);
}

void release_sinks() { the_logger().release_sinks(); }

void log(severity s, std::string_view file, std::string_view function, std::uint64_t line,
         std::string_view message) {
    the_logger().log(s, file, function, line, message);
}

}  // namespace korva::core::log
