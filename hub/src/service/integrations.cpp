#include "service/integrations.hpp"

#include "features/clutch_arm.hpp"
#include "firmware/firmware_management/serial_hand_back.hpp"
#include "features/mount_ramp.hpp"
#include "hid/api/management.hpp"
#include "pie/position_freeze.hpp"
#include "service/service_events.hpp"
#include "service/service_session_settings.hpp"
#include "service/service_session_store.hpp"
#include "service/workspace_transform.hpp"
#include "telemetry/mod.hpp"
#include "triggers/manager.hpp"
#include "triggers/startup.hpp"

namespace device_manager::service::integrations {

SuspendedHidPair& suspended_hid_pair() {
    static SuspendedHidPair pair;
    return pair;
}

Task<std::optional<HidPair>> stop_hid_for_session() { return hid::api::management::stop_hid_for_session(); }

Task<bool> try_resume_hid() { return hid::api::management::try_resume_hid(); }

void on_session_change(framework::AppHandle& app, std::optional<SessionRef> session) {
    std::optional<triggers::StartedSession> started;
    if (session) started.emplace(std::move(session->session_id), std::move(session->profile));
    triggers::on_session_change(app, std::move(started));
}

void reload_triggers(framework::AppHandle& app) {
    if (triggers::trigger_manager()) return triggers::reload_triggers();
    if (const auto bindings = app.state().get<TriggerBindings>()) bindings->reload();
}

std::vector<triggers::BindingStatus> current_statuses(framework::AppHandle& app) {
    if (triggers::trigger_manager()) return triggers::current_statuses();
    if (const auto bindings = app.state().get<TriggerBindings>()) return bindings->statuses();
    return {};
}

Task<void> replay_session_device_settings(framework::AppHandle& app, SessionRef session) {
    auto replaying = service_session_store::replay_session_device_settings(
        app, std::move(session.profile), std::move(session.session_id),
        [](std::string title, std::string body) { service_events::spawn_notification(std::move(title), std::move(body)); });
    co_await std::move(replaying);
}

Task<void> restore_workspace_transform_from_sibling(framework::AppHandle& app, SessionRef session) {
    auto restoring =
        workspace_transform::restore_workspace_transform_from_sibling(app, std::move(session.profile), std::move(session.session_id));
    co_await std::move(restoring);
}

Task<std::vector<std::string>> find_active_force_sessions(framework::AppHandle&) {
    auto finding = service_session_settings::find_active_force_sessions();
    co_return co_await std::move(finding);
}

std::string_view firmware_result_word(FirmwareResult r) noexcept {
    switch (r) {
        case FirmwareResult::Outdated: return "outdated";
        case FirmwareResult::Current: return "current";
        case FirmwareResult::Unknown: break;
    }
    return "unknown";
}

void record_device_connected(framework::AppHandle&, const service_json::DeviceEventData& device,
                             FirmwareResult firmware) {
    // Telemetry's word for the firmware: true is an update pending.
    std::optional<bool> pending;
    if (firmware != FirmwareResult::Unknown) pending = firmware == FirmwareResult::Outdated;
    telemetry::record_device_connected(device, pending);
}

void record_device_disconnected(framework::AppHandle&, const service_json::DeviceEventData& device) {
    telemetry::record_device_disconnected(device);
}

void note_ws_session_started(framework::AppHandle&, const service_json::SessionData& session) {
    telemetry::note_ws_session_started(session);
}

Task<std::optional<std::vector<UnifiedFirmwareRelease>>> cached_firmware_releases(framework::AppHandle& app) {
    namespace fr = firmware::firmware_releases;
    const auto state = app.state().get<fr::FirmwareState>();
    if (!state || !state->cache) co_return std::nullopt;
    const auto locked = state->cache;  // the cache outlives this read even if the state goes
    auto reading = locked->lock.read();
    const auto guard = co_await std::move(reading);
    co_return locked->cache.releases;
}

void retry_serial_hand_back(framework::AppHandle& app) {
    app.runtime().spawn(firmware::firmware_management::retry_serial_hand_back());
}

Task<std::size_t> release_once() {
    auto releasing = pie::position_freeze::release_once();
    co_return co_await std::move(releasing);
}

bool navigation_announced() { return features::clutch_arm::ANNOUNCED.load(); }

Task<framework::Done> mount_ramp_begin() {
    auto beginning = features::mount_ramp::mount_ramp_begin();
    co_await std::move(beginning);
    co_return std::monostate{};
}

Task<framework::Done> mount_ramp_end() {
    auto ending = features::mount_ramp::mount_ramp_end();
    co_await std::move(ending);
    co_return std::monostate{};
}

}  // namespace device_manager::service::integrations
