#pragma once

// The one entry point of the hub's usage telemetry: the consent switch, the
// queue, collector and uploader (started only with the user's consent),
// event validation, and the flush at exit. Nothing runs and no file is
// created while consent is absent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "framework/expected.hpp"
#include "service/service_json.hpp"
#include "telemetry/client.hpp"
#include "telemetry/collector.hpp"

namespace device_manager::telemetry {

inline constexpr std::string_view log_target = "device_manager::telemetry";
inline constexpr std::chrono::seconds exit_flush_timeout{3};
inline constexpr std::string_view database_name = "telemetry.sqlite3";

using DeviceListSource = std::function<framework::Task<Expected<service_json::UnifiedDeviceList>>()>;

struct AppSession {
    std::string id;
    SteadyTime started;
};

// What a start uses: the build's endpoint by default; tests give their own.
struct Options {
    client::Endpoint endpoint;
    Clocks clocks;
    DeviceListSource device_list;  // the service's by default
    std::chrono::milliseconds busy_timeout = queue::busy_timeout;
};
Options default_options();

void init(framework::AppHandle& app, Options options = default_options());
void start(framework::AppHandle& app);
void set_enabled(framework::AppHandle& app, bool enabled);
Expected<std::monostate> record(std::string_view event, device_manager::ordered_json properties);
void flush_blocking(std::chrono::milliseconds timeout);

// The service log's session transitions; only hands them to the writer.
void on_service_session_log_transition(std::uint64_t number, std::string_view from, std::string_view to);
void record_device_connected(const service_json::DeviceEventData& event, std::optional<bool> firmware_status);
void record_device_disconnected(const service_json::DeviceEventData& event);
// A "session-started" event of the events channel, kept for the next session start.
void note_ws_session_started(const service_json::SessionData& session);
void record_app_session_started();

// "telemetry_record" and "set_telemetry_enabled".
void register_telemetry_commands(framework::Commands& commands, framework::AppHandle& app);

// The started parts, none before a successful start.
std::shared_ptr<collector::Collector> collector_instance();
std::shared_ptr<client::Uploader> uploader_instance();
std::optional<AppSession> app_session();

// Tests: waits for the writer and forgets every start of this process.
void reset_for_test();

}  // namespace device_manager::telemetry
