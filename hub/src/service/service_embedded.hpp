#pragma once

// The service library loaded at run time: its six C entry points, one
// service instance per handle, and the bridge that carries the service's log
// records into the hub's log on the "korva-log" thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/expected.hpp"

namespace device_manager::service::service_embedded {

inline constexpr std::string_view log_target = "device_manager::service::service_embedded";
inline constexpr std::size_t log_queue_capacity = 1024;

struct KorvaService;  // opaque, the library's
using LogCallback = void (*)(std::int32_t severity, const char* message);

class KorvaServiceLib {
public:
    // Opens with lazy binding and local visibility and binds all six names;
    // a library lacking one is closed again and never returned.
    static Expected<std::shared_ptr<KorvaServiceLib>> load(const std::filesystem::path& path);
    ~KorvaServiceLib();
    KorvaServiceLib(const KorvaServiceLib&) = delete;
    KorvaServiceLib& operator=(const KorvaServiceLib&) = delete;

    // The text before the first "|" of the library's version; none for null.
    std::optional<std::string> get_version() const;
    std::string debug_text() const;

    KorvaService* (*create)() = nullptr;
    void (*destroy)(KorvaService*) = nullptr;
    bool (*start)(KorvaService*, const char*) = nullptr;
    void (*stop)(KorvaService*) = nullptr;
    const char* (*get_version_fn)() = nullptr;
    void (*register_log_callback)(LogCallback) = nullptr;

private:
    KorvaServiceLib() = default;
    void* _library = nullptr;
};

// Owns one instance: releasing it destroys the instance (without a stop).
class KorvaServiceHandle {
public:
    // None when the library refuses to create an instance.
    static std::optional<KorvaServiceHandle> create(std::shared_ptr<KorvaServiceLib> lib);
    KorvaServiceHandle(KorvaServiceHandle&& other) noexcept;
    KorvaServiceHandle& operator=(KorvaServiceHandle&& other) noexcept;
    KorvaServiceHandle(const KorvaServiceHandle&) = delete;
    KorvaServiceHandle& operator=(const KorvaServiceHandle&) = delete;
    ~KorvaServiceHandle();

    // False without calling the library when the text holds a NUL byte.
    bool start(const std::optional<std::string>& config) const;
    // The library's stop for this instance.
    void stop() const;

    KorvaService* ptr() const noexcept { return _ptr; }
    const std::shared_ptr<KorvaServiceLib>& lib() const noexcept { return _lib; }
    std::string debug_text() const;

    // Handed to the library; runs on the service's threads and never blocks.
    static void logcb(std::int32_t severity, const char* message) noexcept;

private:
    KorvaServiceHandle(KorvaService* ptr, std::shared_ptr<KorvaServiceLib> lib) : _ptr(ptr), _lib(std::move(lib)) {}
    void release() noexcept;
    KorvaService* _ptr = nullptr;
    std::shared_ptr<KorvaServiceLib> _lib;
};

// ---- the log bridge's parts, also used by tests and fuzzing ----------------

// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Known noisy service lines, dropped before anything else.
bool is_noise(std::int32_t severity, std::string_view text) noexcept;

struct SessionTransition {
    std::uint64_t session = 0;
    std::string from;
    std::string to;
};
// "[session #N] old -> new ..." read as the telemetry hook wants it.
std::optional<SessionTransition> parse_session_transition(std::string_view text);

// The telemetry hook fed from session transitions; set once, on any thread.
using SessionHook = void (*)(std::uint64_t session, std::string_view from, std::string_view to);
bool set_session_transition_hook(SessionHook hook) noexcept;
// Takes `hook` off again, so that the next set succeeds; another hook stays.
bool clear_session_transition_hook(SessionHook hook) noexcept;

// Waits up to `timeout` until every queued record has been written.
bool drain_log(std::chrono::milliseconds timeout);
// Records that entered the queue since the process started.
std::uint64_t log_records_queued() noexcept;
// Whether the queue and its thread exist.
bool log_thread_started() noexcept;
// Tests: holds the "korva-log" thread before its next record.
void hold_log_thread_for_test(bool hold);

}  // namespace device_manager::service::service_embedded
