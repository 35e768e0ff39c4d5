#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korva::core::log {

enum class severity : std::int32_t {
    TRACE = 0,
    DEBUG = 1,
    INFO = 2,
    WARNING = 3,
    ERROR = 4,
    FATAL = 5,
};

// The lowest severity that logging places format and deliver. INFO from the
// loading of the library on, so that what it prints on its own (while it
// registers its settings, say) holds no TRACE or DEBUG record; a sink that
// filters for itself (the C interface's bridge to the host) lowers it.
inline std::atomic<std::int32_t> g_min_level{static_cast<std::int32_t>(severity::INFO)};

inline bool is_enabled(severity s) noexcept {
    return static_cast<std::int32_t>(s) >= g_min_level.load(std::memory_order_relaxed);
}

void set_min_severity(std::int32_t level) noexcept;

using callback_t = std::function<void(severity, std::string_view file, std::string_view function,
                                      std::uint64_t line, std::string_view message, void* user)>;

class logger {
public:
    void log(severity s, std::string_view file, std::string_view function, std::uint64_t line,
             std::string_view message) const;
    static void log_print(severity s, std::string_view file, std::string_view function,
                          std::uint64_t line, std::string_view message);
    // Service threads log while the host installs or clears the callback:
    // a record goes to the old callback or the new, never to a torn one.
    void set_logger(callback_t callback, void* user);
    // Frees every sink ever set; records are printed again. Only once no
    // thread can log through one any more.
    void release_sinks();

private:
    struct sink {
        callback_t callback;
        void* user = nullptr;
    };
    struct sinks;
    // Kept until release_sinks: a record on another thread may still be
    // using the sink just replaced. A host sets a few per service start.
    std::atomic<const sink*> _sink{nullptr};
    std::atomic<sinks*> _sinks{nullptr};
};

void set_logger_callback(callback_t callback, void* user);
// The library's end with no service left.
void release_sinks();

// Delivers every record, whatever the minimum level: the level is tested by
// the logging places, before anything is formatted.
void log(severity s, std::string_view file, std::string_view function, std::uint64_t line,
         std::string_view message);

template <class... Args>
void log_fmt(severity s, std::string_view file, std::string_view function, std::uint64_t line,
             fmt::format_string<Args...> pattern, Args&&... args) {
    log(s, file, function, line, fmt::format(pattern, std::forward<Args>(args)...));
}

// The line log_print writes for a record, line break included.
std::string format_line(severity s, std::string_view file, std::string_view function,
                        std::uint64_t line, std::string_view message);

}  // namespace korva::core::log

#define KORVA_LOG_AT(sev, ...)                                                                    \
    do {                                                                                          \
        if (::korva::core::log::is_enabled(sev))                                                  \
            ::korva::core::log::log_fmt(sev, __FILE__, __func__, __LINE__, __VA_ARGS__);          \
    } while (false)

#define KORVA_TRACE(...) KORVA_LOG_AT(::korva::core::log::severity::TRACE, __VA_ARGS__)
#define KORVA_DEBUG(...) KORVA_LOG_AT(::korva::core::log::severity::DEBUG, __VA_ARGS__)
#define KORVA_INFO(...) KORVA_LOG_AT(::korva::core::log::severity::INFO, __VA_ARGS__)
#define KORVA_WARNING(...) KORVA_LOG_AT(::korva::core::log::severity::WARNING, __VA_ARGS__)
#define KORVA_ERROR(...) KORVA_LOG_AT(::korva::core::log::severity::ERROR, __VA_ARGS__)
#define KORVA_FATAL(...) KORVA_LOG_AT(::korva::core::log::severity::FATAL, __VA_ARGS__)

// Condition checks: when `cond` holds, log at ERROR
//   Condition "<cond>" is true.[ Returning: <value>][\n<message>]
// and leave the enclosing function (with `value`). The return happens whether
// or not the record was logged.
#define KORVA_DETAIL_FAIL_IF(cond, head, ret, ...)                                                \
    do {                                                                                          \
        if (cond) [[unlikely]] {                                                                  \
            if (::korva::core::log::is_enabled(::korva::core::log::severity::ERROR))              \
                ::korva::core::log::log(::korva::core::log::severity::ERROR, __FILE__, __func__,  \
                                        __LINE__, std::string(head) __VA_OPT__(+ '\n' +           \
                                        fmt::format(__VA_ARGS__)));                               \
            ret;                                                                                  \
        }                                                                                         \
    } while (false)

#define KORVA_FAIL_IF(cond) KORVA_DETAIL_FAIL_IF(cond, "Condition \"" #cond "\" is true.", return)
#define KORVA_FAIL_IF_MSG(cond, ...)                                                              \
    KORVA_DETAIL_FAIL_IF(cond, "Condition \"" #cond "\" is true.", return, __VA_ARGS__)
#define KORVA_FAIL_IF_V(cond, value)                                                              \
    KORVA_DETAIL_FAIL_IF(cond, "Condition \"" #cond "\" is true. Returning: " #value,             \
                         return value)
#define KORVA_FAIL_IF_V_MSG(cond, value, ...)                                                     \
    KORVA_DETAIL_FAIL_IF(cond, "Condition \"" #cond "\" is true. Returning: " #value,             \
                         return value, __VA_ARGS__)
