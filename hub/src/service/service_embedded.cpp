#include "service/service_embedded.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <concurrentqueue/blockingconcurrentqueue.h>
#include <dlfcn.h>
#include <pthread.h>

#include "framework/log.hpp"

namespace device_manager::service::service_embedded {

using framework::LogLevel;

namespace {

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

std::string dl_error() {
    const char* e = ::dlerror();
    return e ? e : "unknown dynamic loader error";
}

}  // namespace

// ---- library ----------------------------------------------------------------

Expected<std::shared_ptr<KorvaServiceLib>> KorvaServiceLib::load(const std::filesystem::path& path) {
    using R = Expected<std::shared_ptr<KorvaServiceLib>>;
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return R::failure(dl_error());
    std::shared_ptr<KorvaServiceLib> lib(new KorvaServiceLib);
    lib->_library = handle;  // closed by the destructor on every way out
    const auto bind = [&](auto& slot, const char* name) {
        ::dlerror();
        void* sym = ::dlsym(handle, name);
        if (!sym) return false;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
        return true;
    };
    if (!bind(lib->create, "korva_service_create") || !bind(lib->destroy, "korva_service_destroy") ||
        !bind(lib->start, "korva_service_start") || !bind(lib->stop, "korva_service_stop") ||
        !bind(lib->get_version_fn, "korva_service_get_version") ||
        !bind(lib->register_log_callback, "korva_register_log_callback"))
        return R::failure(dl_error());
    return lib;
}

KorvaServiceLib::~KorvaServiceLib() {
    if (_library) ::dlclose(_library);
}

std::optional<std::string> KorvaServiceLib::get_version() const {
    const char* v = get_version_fn();
    if (!v) return std::nullopt;
    auto text = utf8_lossy(v);
    text.resize(std::min(text.size(), text.find('|')));
    return text;
}

std::string KorvaServiceLib::debug_text() const {
    const auto v = get_version();
    return "KorvaServiceLib { version: " + (v ? "Some(\"" + *v + "\")" : std::string("None")) + ", .. }";
}

// ---- log queue ----------------------------------------------------------------

namespace {

struct Record {
    std::int32_t severity = 0;
    std::string message;
};

// Lives until the process ends: the detached thread may wait on it then.
struct LogQueue {
    moodycamel::BlockingConcurrentQueue<Record> records;
    std::atomic<std::size_t> pending{0};  // queued and not yet written
    std::atomic<std::uint64_t> queued{0};
};

std::atomic<LogQueue*> log_tx{nullptr};
std::atomic<SessionHook> session_hook{nullptr};

std::mutex hold_mutex;
std::condition_variable hold_cv;
bool held = false;

void write_record(const Record& r) {
    static constexpr LogLevel levels[] = {LogLevel::Trace, LogLevel::Debug, LogLevel::Info,
                                          LogLevel::Warn,  LogLevel::Error, LogLevel::Error};
    if (r.severity >= 0 && r.severity <= 5) {
        log(levels[r.severity], r.message);
    } else {
        log(LogLevel::Warn,
            "korva service emitted unknown log severity " + std::to_string(r.severity) + ": " + r.message);
    }
}

void start_log_thread(LogQueue* queue) {
    for (;;) {
        {
            std::unique_lock lock(hold_mutex);
            hold_cv.wait(lock, [] { return !held; });
        }
        Record r;
        queue->records.wait_dequeue(r);
        write_record(r);
        queue->pending.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void install_log_queue() {
    if (log_tx.load(std::memory_order_acquire)) return;
    auto* queue = new LogQueue;
    LogQueue* expected = nullptr;
    if (!log_tx.compare_exchange_strong(expected, queue, std::memory_order_acq_rel)) {
        delete queue;  // another handle's queue won
        return;
    }
    try {
        std::thread t([queue] { start_log_thread(queue); });
        ::pthread_setname_np(t.native_handle(), "korva-log");
        t.detach();
    } catch (const std::system_error& e) {
        // Records then stay queued until the queue is full, and are dropped.
        std::fprintf(stderr, "korva-log thread could not start: %s\n", e.what());
    }
}

LogLevel level_of(std::int32_t severity) noexcept {
    switch (severity) {
    case 0: return LogLevel::Trace;
    case 1: return LogLevel::Debug;
    case 2: return LogLevel::Info;
    case 3: return LogLevel::Warn;
    case 4:
    case 5: return LogLevel::Error;
    default: return LogLevel::Warn;
    }
}

std::string_view trim(std::string_view s) noexcept {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

bool set_session_transition_hook(SessionHook hook) noexcept {
    SessionHook expected = nullptr;
    return session_hook.compare_exchange_strong(expected, hook);
}

bool clear_session_transition_hook(SessionHook hook) noexcept {
    return session_hook.compare_exchange_strong(hook, nullptr);
}

bool drain_log(std::chrono::milliseconds timeout) {
    auto* queue = log_tx.load(std::memory_order_acquire);
    if (!queue) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (queue->pending.load(std::memory_order_acquire) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::uint64_t log_records_queued() noexcept {
    auto* queue = log_tx.load(std::memory_order_acquire);
    return queue ? queue->queued.load(std::memory_order_relaxed) : 0;
}

bool log_thread_started() noexcept { return log_tx.load(std::memory_order_acquire) != nullptr; }

void hold_log_thread_for_test(bool hold) {
    {
        std::lock_guard lock(hold_mutex);
        held = hold;
    }
    hold_cv.notify_all();
}

// ---- log callback ------------------------------------------------------------

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out.append(replacement);
            ++i;
            continue;
        }
        // The longest valid prefix of the sequence counts as one fault.
        std::size_t k = 1;
        for (; k < len && i + k < s.size(); ++k) {
            const unsigned char b = byte(i + k);
            const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (k == len) out.append(s.substr(i, len));
        else out.append(replacement);
        i += k;
    }
    return out;
}

bool is_noise(std::int32_t severity, std::string_view text) noexcept {
    for (const std::string_view n : {"retrying handle_info_request (handle not yet classified)",
                                     "send handle_info_request for id(", "dongle returned error for handle_info_request",
                                     "current checksum statistics for port("})
        if (text.find(n) != std::string_view::npos) return true;
    if (severity == 1 && text.find("injected from extra_ports") != std::string_view::npos) return true;
    return severity == 2 && text.find("skipping...") != std::string_view::npos;
}

std::optional<SessionTransition> parse_session_transition(std::string_view text) {
    constexpr std::string_view marker = "[session #";
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const auto rest = text.substr(at + marker.size());
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto digits = trim(rest.substr(0, close));
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    const auto after = trim(rest.substr(close + 1));
    constexpr std::string_view arrow = " -> ";
    const auto a = after.find(arrow);
    if (a == std::string_view::npos) return std::nullopt;
    auto to = trim(after.substr(a + arrow.size()));
    to = to.substr(0, to.find_first_of(" \t\n\r\f\v"));
    return SessionTransition{n, std::string(trim(after.substr(0, a))), std::string(to)};
}

void KorvaServiceHandle::logcb(std::int32_t severity, const char* message) noexcept {
    if (!message) return;
    try {
        auto text = utf8_lossy(message);
        if (is_noise(severity, text)) return;
        if (const auto hook = session_hook.load(std::memory_order_acquire)) {
            if (auto t = parse_session_transition(text)) {
                try {
                    hook(t->session, t->from, t->to);
                } catch (...) {
                    // Nothing may unwind into the service.
                }
            }
        }
        auto* queue = log_tx.load(std::memory_order_acquire);
        if (!queue || !framework::log_enabled(level_of(severity), log_target)) return;
        if (queue->pending.fetch_add(1, std::memory_order_acq_rel) >= log_queue_capacity) {
            queue->pending.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
        if (!queue->records.enqueue(Record{severity, std::move(text)})) {
            queue->pending.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
        queue->queued.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
        // Out of memory: the record is lost, the service goes on.
    }
}

// ---- handle ------------------------------------------------------------------

std::optional<KorvaServiceHandle> KorvaServiceHandle::create(std::shared_ptr<KorvaServiceLib> lib) {
    KorvaService* ptr = lib->create();
    if (!ptr) return std::nullopt;
    lib->register_log_callback(&KorvaServiceHandle::logcb);
    install_log_queue();
    return KorvaServiceHandle(ptr, std::move(lib));
}

KorvaServiceHandle::KorvaServiceHandle(KorvaServiceHandle&& o) noexcept
    : _ptr(std::exchange(o._ptr, nullptr)), _lib(std::move(o._lib)) {}

KorvaServiceHandle& KorvaServiceHandle::operator=(KorvaServiceHandle&& o) noexcept {
    if (this != &o) {
        release();
        _ptr = std::exchange(o._ptr, nullptr);
        _lib = std::move(o._lib);
    }
    return *this;
}

KorvaServiceHandle::~KorvaServiceHandle() { release(); }

void KorvaServiceHandle::release() noexcept {
    if (_ptr) _lib->destroy(_ptr);
    _ptr = nullptr;
    _lib.reset();
}

bool KorvaServiceHandle::start(const std::optional<std::string>& config) const {
    const std::string text = config.value_or(std::string());
    log(LogLevel::Info, "Starting service with config: " + text);
    if (text.find('\0') != std::string::npos) return false;
    return _lib->start(_ptr, text.c_str());
}

void KorvaServiceHandle::stop() const { _lib->stop(_ptr); }

std::string KorvaServiceHandle::debug_text() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", static_cast<void*>(_ptr));
    return std::string("KorvaServiceHandle { ptr: ") + buf + ", lib: " + _lib->debug_text() + " }";
}

}  // namespace device_manager::service::service_embedded
