#pragma once

// Turns what the hub observes into telemetry records (one compact JSON text
// each, keys ascending at every level) and appends them to the queue on one
// writer thread of its own, so no caller ever waits for the database.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ordered_json.hpp"

#include "service/service_json.hpp"
#include "telemetry/queue.hpp"

namespace device_manager::telemetry {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// Tests drive both; the product reads the real ones.
struct Clocks {
    std::function<SteadyTime()> steady = std::chrono::steady_clock::now;
    std::function<SystemTime()> system = std::chrono::system_clock::now;
};

// When something happened, on both clocks.
struct Stamp {
    SteadyTime steady;
    SystemTime system;
};

// The consent switch as the running program sees it (off until told);
// any thread, no lock.
bool enabled() noexcept;
void set_switch(bool on) noexcept;

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339(SystemTime t);
// A random version-4 UUID, lower-case and hyphenated.
std::string uuid_v4();
// The architecture this program was built for ("x86_64", "aarch64", ...).
std::string_view build_arch() noexcept;
// A record as the queue stores it: compact, keys ascending, valid UTF-8.
std::string payload_text(const device_manager::ordered_json& record);

}  // namespace device_manager::telemetry

namespace device_manager::telemetry::collector {

using Json = device_manager::ordered_json;
using service_json::DeviceEventData;
using service_json::DeviceFamily;
using service_json::UnifiedDeviceList;

inline constexpr std::string_view log_target = "device_manager::telemetry::collector";
inline constexpr std::string_view app_version = "1.7.0";
inline constexpr std::chrono::milliseconds ws_match_window{3000};

struct OpenDevice {
    std::string device_id;
    std::optional<std::string> device_uuid;
    std::optional<std::string> device_type;
    std::optional<std::string> firmware_version;
    std::optional<std::string> firmware_hash;
    SystemTime connected_at;
    DeviceFamily device_family{};
    std::optional<bool> firmware_status;  // true: out of date
};

struct DeviceSnapshot {
    std::string device_id;
    std::optional<std::string> device_uuid;
    std::optional<std::string> device_type;
    std::optional<std::string> firmware_version;
    std::optional<std::string> firmware_hash;
    DeviceFamily device_family{};
};

struct PendingWsStart {
    std::string session_id;
    std::string profile;
    std::optional<std::string> name;
    SteadyTime noted_at;
};

struct OpenServiceSession {
    std::vector<DeviceSnapshot> devices_at_start;
    std::optional<std::string> ws_session_id;
    std::optional<std::string> profile;
    std::optional<std::string> name;
    std::uint64_t service_session_number = 0;
    SystemTime started_at;
};

// One ordered strand on a thread of its own. Posting never blocks and takes
// no lock the strand's work holds, so any thread (the service's own) may post.
class Writer {
public:
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void post(std::function<void()> job);
    // Waits until everything posted before the call has run; false when the
    // deadline came first.
    bool drain(SteadyTime deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// The type, UUID and firmware of `id` as the device list describes it.
OpenDevice describe_device(const Expected<UnifiedDeviceList>& list, const DeviceEventData& event,
                           std::optional<bool> firmware_status, SystemTime connected_at);

class Collector {
public:
    Collector(std::shared_ptr<queue::Queue> queue, std::string distinct_id, Clocks clocks = {});

    // The facade has checked the name and that the properties are an object.
    void record(std::string_view event, Json properties);
    // The record `record` queues: the common properties merged over the caller's.
    Json build_record(std::string_view event, Json properties) const;
    Json common_props() const;
    // Serialised here, written on the writer's strand.
    void enqueue(const Json& record);

    void emit_device_connected(const OpenDevice& device);
    // The connect recording's end: emits and keeps the device open.
    void store_connected(OpenDevice device);
    void record_disconnected(const DeviceEventData& event);
    void emit_device_disconnected(const OpenDevice& device, bool interrupted);
    void flush_all_as_interrupted();

    void note_ws_session_started(std::string session_id, std::string profile, std::optional<std::string> name);
    void record_service_session_started(std::uint64_t number, Stamp at);
    void record_service_session_ended(std::uint64_t number, Stamp at);
    std::vector<DeviceSnapshot> current_device_snapshots() const;
    void emit_service_session_ended(const OpenServiceSession& session, SystemTime end, bool interrupted);

    Stamp now() const { return {_clocks.steady(), _clocks.system()}; }
    const Clocks& clocks() const noexcept { return _clocks; }
    const std::string& distinct_id() const noexcept { return _distinct_id; }
    Writer& writer() noexcept { return _writer; }

private:
    Json envelope(std::string_view event, Json properties, SystemTime at) const;

    std::shared_ptr<queue::Queue> _queue;
    std::string _distinct_id;
    Clocks _clocks;

    mutable std::mutex _devices_mutex;
    std::map<std::string, OpenDevice> _devices;
    std::mutex _sessions_mutex;
    std::map<std::uint64_t, OpenServiceSession> _sessions;
    std::mutex _pending_mutex;
    std::optional<PendingWsStart> _pending;

    Writer _writer;  // last: its thread ends before the members it uses
};

}  // namespace device_manager::telemetry::collector
