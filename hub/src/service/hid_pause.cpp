#include "service/service_events.hpp"

// The pointing device's pause for another application's session, and its
// resume once that session, the service or the pair's devices allow it.

#include <algorithm>

#include "framework/log.hpp"
#include "util/store.hpp"

namespace device_manager::service::service_events {

namespace {

namespace sj = service_json;

bool service_lists(const sj::UnifiedDeviceList& list, const std::string& id) {
    const auto is = [&id](const auto& d) { return d.device_id == id; };
    if (std::any_of(list.arms.begin(), list.arms.end(), is) ||
        std::any_of(list.wireless_grips.begin(), list.wireless_grips.end(), is) ||
        std::any_of(list.custom_grips.begin(), list.custom_grips.end(), is))
        return true;
    if (!list.wired_grips.is_array()) return false;
    return std::any_of(list.wired_grips.begin(), list.wired_grips.end(), [&id](const auto& g) {
        const auto it = g.is_object() ? g.find("device_id") : g.end();
        return it != g.end() && it->is_string() && it->template get_ref<const std::string&>() == id;
    });
}

}  // namespace

Task<bool> Reactions::stop_hid_for_session() {
    auto stopping = integrations::stop_hid_for_session();
    const auto pair = co_await std::move(stopping);
    co_return pair.has_value();
}
std::optional<integrations::WaitingHidPair> Reactions::suspended_hid_pair() {
    return integrations::suspended_hid_pair().waiting();
}
void Reactions::hid_pair_waits_for_session_end() {
    auto& cell = integrations::suspended_hid_pair();
    std::unique_lock lock(cell.mutex);
    cell.wait = integrations::HidWait::SessionEnd;
}
Task<std::vector<std::string>> Reactions::find_active_force_sessions() { return integrations::find_active_force_sessions(app); }
Task<bool> Reactions::try_resume_hid() { return integrations::try_resume_hid(); }

bool EventHandler::hid_stop_qualifies(std::string_view profile) const {
    constexpr std::string_view own = "co.korva.hub::", demo = "co.korva.hub::demo-";
    if (profile.starts_with(own) && !profile.starts_with(demo)) return false;
    const auto stop = util::store::settings_value_or_default(_app, "stopHidOnSession", true);
    return !(stop.is_boolean() && !stop.get<bool>());
}

Task<void> EventHandler::hid_auto_stop(std::string_view profile) {
    if (!hid_stop_qualifies(profile)) co_return;
    auto stopping = _reactions.stop_hid_for_session();
    const bool stopped = co_await std::move(stopping);
    if (!stopped) co_return;
    _app.emit("hid-auto-stopped", nullptr);
    notify(texts()["hidAutoStopped"], texts()["hidAutoStoppedBody"]);
}

Task<void> EventHandler::resume_hid(bool session_ended) {
    const auto waiting = _reactions.suspended_hid_pair();
    if (!waiting) co_return;
    const bool for_devices = waiting->wait == integrations::HidWait::Devices;
    if (for_devices) {
        // A run started without its devices would end again at once.
        if (session_ended) co_return;
        auto listing = _reactions.device_list();
        const auto list = co_await std::move(listing);
        const auto& pair = waiting->pair;
        if (!list || !service_lists(*list, pair.haptic_device.id) || !service_lists(*list, pair.pointer_device.id))
            co_return;
    }
    auto finding = _reactions.find_active_force_sessions();
    const auto active = co_await std::move(finding);
    if (!active.empty()) {
        if (for_devices) _reactions.hid_pair_waits_for_session_end();
        co_return;
    }
    auto resuming = _reactions.try_resume_hid();
    const bool resumed = co_await std::move(resuming);
    if (!resumed) co_return;
    framework::log_write(framework::LogLevel::Info, log_target, "[HID] The pointing device resumed");
    _app.emit("hid-auto-resumed", nullptr);
    notify(texts()["hidStarted"], texts()["hidStartedBody"]);
}

}  // namespace device_manager::service::service_events
