#include "telemetry/collector.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstdio>
#include <random>

#include <pthread.h>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "framework/log.hpp"
#include "service/json_text.hpp"

namespace device_manager::telemetry {

namespace {
std::atomic<bool> TELEMETRY_ENABLED{false};
}

bool enabled() noexcept { return TELEMETRY_ENABLED.load(std::memory_order_acquire); }
void set_switch(bool on) noexcept { TELEMETRY_ENABLED.store(on, std::memory_order_release); }

std::string rfc3339(SystemTime t) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    auto secs = ns / 1'000'000'000;
    auto frac = ns % 1'000'000'000;
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    const auto days = sys_days{} + std::chrono::days(secs >= 0 ? secs / 86400 : (secs - 86399) / 86400);
    const auto in_day = secs - (days - sys_days{}).count() * 86400;
    const year_month_day ymd{days};
    char out[64];
    int n = std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                          static_cast<long long>(in_day % 60));
    if (frac != 0) {
        if (frac % 1'000'000 == 0) n += std::snprintf(out + n, sizeof out - n, ".%03lld", static_cast<long long>(frac / 1'000'000));
        else if (frac % 1000 == 0) n += std::snprintf(out + n, sizeof out - n, ".%06lld", static_cast<long long>(frac / 1000));
        else n += std::snprintf(out + n, sizeof out - n, ".%09lld", static_cast<long long>(frac));
    }
    return std::string(out, static_cast<std::size_t>(n)) + "+00:00";
}

std::string uuid_v4() {
    thread_local std::mt19937_64 rng{[] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }()};
    std::array<unsigned char, 16> b{};
    const auto hi = rng(), lo = rng();
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<unsigned char>(hi >> (8 * i));
        b[8 + i] = static_cast<unsigned char>(lo >> (8 * i));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[b[i] >> 4]);
        s.push_back(hex[b[i] & 0x0F]);
    }
    return s;
}

std::string payload_text(const device_manager::ordered_json& record) {
    // Every level with its keys ascending, whatever order the record was built in.
    return json::key_ordered(record).dump(-1, ' ', false, device_manager::ordered_json::error_handler_t::replace);
}

std::string_view build_arch() noexcept {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__)
    return "powerpc64";
#elif defined(__s390x__)
    return "s390x";
#else
#error "unknown target architecture"
#endif
}

}  // namespace device_manager::telemetry

namespace device_manager::telemetry::collector {

namespace {

void warn(const std::string& message) { framework::log_write(framework::LogLevel::Warn, log_target, message); }
void info(const std::string& message) { framework::log_write(framework::LogLevel::Info, log_target, message); }

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

std::string debug_form(const std::optional<std::string>& s) {
    if (!s) return "None";
    std::string out = "Some(\"";
    for (const char c : *s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\")";
}

std::string family_word(DeviceFamily f) { return f == DeviceFamily::Torvik ? "torvik" : "vaverode"; }

std::optional<std::string> version_text(std::optional<std::uint32_t> major, std::optional<std::uint32_t> minor,
                                        std::string_view last) {
    if (!major || !minor) return std::nullopt;
    return std::to_string(*major) + "." + std::to_string(*minor) + "." + std::string(last);
}

Json device_props(const OpenDevice& d) {
    return {{"device_family", family_word(d.device_family)}, {"device_type", text_or_null(d.device_type)},
            {"device_id", d.device_id},                      {"device_uuid", text_or_null(d.device_uuid)},
            {"firmware_version", text_or_null(d.firmware_version)},
            {"firmware_hash", text_or_null(d.firmware_hash)}};
}

}  // namespace

// ---- writer ------------------------------------------------------------------

struct Writer::Impl {
    moodycamel::BlockingConcurrentQueue<std::function<void()>> jobs;
    std::thread thread;
};

Writer::Writer() : _impl(std::make_unique<Impl>()) {
    _impl->thread = std::thread([impl = _impl.get()] {
        for (;;) {
            std::function<void()> job;
            impl->jobs.wait_dequeue(job);
            if (!job) return;
            try {
                job();
            } catch (...) {
                // A lost record; the strand goes on.
            }
        }
    });
    ::pthread_setname_np(_impl->thread.native_handle(), "korva-telemetry");
}

Writer::~Writer() {
    _impl->jobs.enqueue(nullptr);
    _impl->thread.join();
}

void Writer::post(std::function<void()> job) {
    if (job) _impl->jobs.enqueue(std::move(job));
}

bool Writer::drain(SteadyTime deadline) {
    struct Barrier {
        std::mutex mutex;
        std::condition_variable cv;
        bool reached = false;
    };
    auto barrier = std::make_shared<Barrier>();
    post([barrier] {
        {
            std::lock_guard lock(barrier->mutex);
            barrier->reached = true;
        }
        barrier->cv.notify_all();
    });
    std::unique_lock lock(barrier->mutex);
    return barrier->cv.wait_until(lock, deadline, [&] { return barrier->reached; });
}

// ---- devices -----------------------------------------------------------------

OpenDevice describe_device(const Expected<UnifiedDeviceList>& list, const DeviceEventData& event,
                           std::optional<bool> firmware_status, SystemTime connected_at) {
    OpenDevice d;
    d.device_id = event.device_id;
    d.device_family = event.device_family;
    d.firmware_status = firmware_status;
    d.connected_at = connected_at;
    if (!list) return d;
    for (const auto& arm : list->arms) {
        if (arm.device_id != event.device_id) continue;
        if (arm.config) {
            d.device_type = arm.config->device_type;
            d.firmware_hash = arm.config->extended_firmware_version;
            if (const auto& info = arm.config->device_info) {
                d.device_uuid = info->uuid;
                d.firmware_version = version_text(info->major_version, info->minor_version, "x");
            }
        }
        return d;
    }
    for (const auto& grip : list->wireless_grips) {
        if (grip.device_id != event.device_id) continue;
        d.device_type = grip.config.device_type;
        d.firmware_version = version_text(grip.config.major_version, grip.config.minor_version, "x");
        return d;
    }
    for (const auto& grip : list->custom_grips) {
        if (grip.device_id != event.device_id) continue;
        d.device_type = grip.config.device_type;
        d.firmware_version = version_text(grip.config.major_version, grip.config.minor_version, "0");
        return d;
    }
    return d;
}

// ---- records -----------------------------------------------------------------

Collector::Collector(std::shared_ptr<queue::Queue> queue, std::string distinct_id, Clocks clocks)
    : _queue(std::move(queue)), _distinct_id(std::move(distinct_id)), _clocks(std::move(clocks)) {}

Json Collector::common_props() const {
    return {{"event_id", uuid_v4()}, {"app_version", app_version}, {"channel", "stable"},
            {"os", "linux"},         {"arch", build_arch()},       {"schema_version", 2}};
}

Json Collector::envelope(std::string_view event, Json properties, SystemTime at) const {
    return {{"distinct_id", _distinct_id}, {"event", event}, {"properties", std::move(properties)},
            {"timestamp", rfc3339(at)}};
}

Json Collector::build_record(std::string_view event, Json properties) const {
    auto common = common_props();
    for (auto& [k, v] : common.items()) properties[k] = std::move(v);
    return envelope(event, std::move(properties), _clocks.system());
}

void Collector::record(std::string_view event, Json properties) {
    if (!enabled() || !properties.is_object()) return;
    enqueue(build_record(event, std::move(properties)));
}

void Collector::enqueue(const Json& record) {
    std::string text;
    try {
        text = payload_text(record);
    } catch (const std::exception& e) {
        warn(std::string("[telemetry] serialize failed: ") + e.what());
        return;
    }
    _writer.post([queue = _queue, text = std::move(text)] {
        if (auto r = queue->enqueue(text); !r) warn("[telemetry] enqueue failed: " + r.error());
    });
}

void Collector::emit_device_connected(const OpenDevice& d) {
    if (!enabled()) return;
    auto props = common_props();
    props.update(device_props(d));
    props["firmware_status"] = !d.firmware_status ? "unknown" : *d.firmware_status ? "update_pending" : "up_to_date";
    enqueue(envelope("device_connected", std::move(props), d.connected_at));
}

void Collector::store_connected(OpenDevice device) {
    emit_device_connected(device);
    std::lock_guard lock(_devices_mutex);
    auto id = device.device_id;
    _devices.insert_or_assign(std::move(id), std::move(device));
}

void Collector::emit_device_disconnected(const OpenDevice& d, bool interrupted) {
    if (!enabled()) return;
    auto props = common_props();
    props.update(device_props(d));
    props["interrupted"] = interrupted;
    enqueue(envelope("device_disconnected", std::move(props), _clocks.system()));
}

void Collector::record_disconnected(const DeviceEventData& event) {
    std::optional<OpenDevice> open;
    {
        std::lock_guard lock(_devices_mutex);
        if (auto node = _devices.extract(event.device_id)) open = std::move(node.mapped());
    }
    if (open) return emit_device_disconnected(*open, false);
    if (!enabled()) return;
    auto props = common_props();
    props.update(Json{{"device_family", family_word(event.device_family)},
                      {"device_id", event.device_id},
                      {"interrupted", false},
                      {"no_matching_connect", true}});
    enqueue(envelope("device_disconnected", std::move(props), _clocks.system()));
}

void Collector::flush_all_as_interrupted() {
    const auto end = _clocks.system();
    std::map<std::uint64_t, OpenServiceSession> sessions;
    {
        std::lock_guard lock(_sessions_mutex);
        sessions.swap(_sessions);
    }
    for (const auto& [n, s] : sessions) emit_service_session_ended(s, end, true);
    std::map<std::string, OpenDevice> devices;
    {
        std::lock_guard lock(_devices_mutex);
        devices.swap(_devices);
    }
    for (const auto& [id, d] : devices) emit_device_disconnected(d, true);
}

// ---- service sessions ----------------------------------------------------------

void Collector::note_ws_session_started(std::string session_id, std::string profile, std::optional<std::string> name) {
    PendingWsStart p{std::move(session_id), std::move(profile), std::move(name), _clocks.steady()};
    std::lock_guard lock(_pending_mutex);
    _pending = std::move(p);
}

std::vector<DeviceSnapshot> Collector::current_device_snapshots() const {
    std::lock_guard lock(_devices_mutex);
    std::vector<DeviceSnapshot> out;
    out.reserve(_devices.size());
    for (const auto& [id, d] : _devices)
        out.push_back({d.device_id, d.device_uuid, d.device_type, d.firmware_version, d.firmware_hash, d.device_family});
    return out;
}

void Collector::record_service_session_started(std::uint64_t number, Stamp at) {
    std::optional<PendingWsStart> pending;
    {
        std::lock_guard lock(_pending_mutex);
        pending.swap(_pending);
    }
    if (pending &&
        std::chrono::duration_cast<std::chrono::milliseconds>(at.steady - pending->noted_at) > ws_match_window)
        pending.reset();
    OpenServiceSession s;
    s.devices_at_start = current_device_snapshots();
    if (pending) {
        s.ws_session_id = std::move(pending->session_id);
        s.profile = std::move(pending->profile);
        s.name = std::move(pending->name);
    }
    s.service_session_number = number;
    s.started_at = at.system;
    info("[telemetry] service session #" + std::to_string(number) + " started (profile=" + debug_form(s.profile) +
         ", devices=" + std::to_string(s.devices_at_start.size()) + ")");
    std::lock_guard lock(_sessions_mutex);
    _sessions.insert_or_assign(number, std::move(s));
}

void Collector::record_service_session_ended(std::uint64_t number, Stamp at) {
    std::optional<OpenServiceSession> open;
    {
        std::lock_guard lock(_sessions_mutex);
        if (auto node = _sessions.extract(number)) open = std::move(node.mapped());
    }
    if (!open) {
        framework::log_write(framework::LogLevel::Debug, log_target,
                             "[telemetry] service session #" + std::to_string(number) +
                                 " closed but no start was recorded; ignoring");
        return;
    }
    emit_service_session_ended(*open, at.system, false);
}

void Collector::emit_service_session_ended(const OpenServiceSession& s, SystemTime end, bool interrupted) {
    if (!enabled()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(end - s.started_at).count();
    const std::int64_t duration = seconds < 0 ? 0 : seconds;
    Json devices = Json::array();
    for (const auto& d : s.devices_at_start)
        devices.push_back({{"device_id", d.device_id},
                           {"device_uuid", text_or_null(d.device_uuid)},
                           {"device_family", family_word(d.device_family)},
                           {"device_type", text_or_null(d.device_type)},
                           {"firmware_version", text_or_null(d.firmware_version)},
                           {"firmware_hash", text_or_null(d.firmware_hash)}});
    auto props = common_props();
    props.update(Json{{"service_session_number", s.service_session_number},
                      {"ws_session_id", text_or_null(s.ws_session_id)},
                      {"profile", text_or_null(s.profile)},
                      {"service_session_name", text_or_null(s.name)},
                      {"session_start", rfc3339(s.started_at)},
                      {"session_end", rfc3339(end)},
                      {"duration_seconds", duration},
                      {"interrupted", interrupted},
                      {"device_count_at_start", devices.size()},
                      {"devices", std::move(devices)}});
    info("[telemetry] service_session_ended: #" + std::to_string(s.service_session_number) +
         " duration=" + std::to_string(duration) + "s profile=" + debug_form(s.profile) +
         " interrupted=" + (interrupted ? "true" : "false"));
    enqueue(envelope("service_session_ended", std::move(props), end));
}

}  // namespace device_manager::telemetry::collector
