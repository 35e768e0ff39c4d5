#pragma once
// Reactions that record each step of the dispatch in order and touch nothing
// else, with the answers a test sets.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/service_events.hpp"

namespace hub_test {

struct EventsRecord {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::string>> notifications;
    std::vector<device_manager::views::views_overlay::SafetyPayload> overlays;
    // Answers.
    std::vector<std::string> arms;
    std::optional<device_manager::service_json::UnifiedDeviceList> list;
    // Devices the naming of arms does not know, as it knows no grip.
    std::set<std::string> unnamed;
    std::optional<std::vector<device_manager::service::integrations::UnifiedFirmwareRelease>> releases;
    bool hid_stops = true, suspended = false, resumes = true;
    // The pair kept while `suspended`, and what it waits for.
    device_manager::service::integrations::HidPair suspended_pair{{"0A3F", "torvik3"}, {"12", "wireless_sarn_grip"}};
    device_manager::service::integrations::HidWait waits_for = device_manager::service::integrations::HidWait::SessionEnd;
    std::vector<std::string> force_sessions;
    // When set, the defaults capture waits for it.
    std::shared_ptr<device_manager::framework::OneShot> hold_defaults;

    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::size_t count(const std::string& call) {
        const auto all = snapshot();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }
};

class RecordingReactions final : public device_manager::service::service_events::Reactions {
public:
    using Reactions::Reactions;
    template <class T>
    using Task = device_manager::framework::Task<T>;
    using SessionRef = device_manager::service::integrations::SessionRef;
    RecordingReactions(device_manager::framework::AppHandle& app, std::shared_ptr<EventsRecord> r)
        : Reactions(app), r(std::move(r)) {}

    Task<device_manager::Expected<device_manager::service_json::UnifiedDeviceList>> device_list() override {
        r->add("device_list");
        if (!r->list) co_return device_manager::Expected<device_manager::service_json::UnifiedDeviceList>::failure("no list");
        co_return *r->list;
    }
    Task<device_manager::Expected<std::string>> device_name(std::string id) override {
        r->add("device_name " + id);
        if (r->unnamed.contains(id)) co_return device_manager::Expected<std::string>::failure("Device ID not found");
        co_return "Name of " + id;
    }
    Task<std::optional<std::vector<device_manager::service::integrations::UnifiedFirmwareRelease>>>
    cached_firmware_releases() override {
        r->add("releases");
        co_return r->releases;
    }
    void notify(std::string title, std::string body) override {
        std::lock_guard lock(r->mutex);
        r->calls.push_back("notify");
        r->notifications.emplace_back(std::move(title), std::move(body));
    }
    void record_device_connected(const device_manager::service_json::DeviceEventData& d,
                                 device_manager::service::integrations::FirmwareResult f) override {
        r->add("telemetry connected " + d.device_id + " " +
               std::string(device_manager::service::integrations::firmware_result_word(f)));
    }
    void record_device_disconnected(const device_manager::service_json::DeviceEventData& d) override {
        r->add("telemetry disconnected " + d.device_id);
    }
    void note_ws_session_started(const device_manager::service_json::SessionData& s) override {
        r->add("telemetry session " + s.session_id);
    }
    Task<std::vector<std::string>> arm_ids() override {
        r->add("arm_ids");
        co_return r->arms;
    }
    Task<void> surface_latched_motor_driver(std::string id) override {
        r->add("latch " + id);
        co_return;
    }
    void spawn_latched_check(std::string id) override { r->add("latch " + id); }
    Task<void> capture_power_up_defaults(std::string id) override {
        r->add("defaults " + id);
        if (r->hold_defaults) {
            auto waiting = r->hold_defaults->wait();
            co_await std::move(waiting);
            r->add("defaults done " + id);
        }
    }
    Task<void> apply_global_safety_baseline() override {
        r->add("global baseline");
        co_return;
    }
    Task<void> post_baseline(std::string id) override {
        r->add("baseline " + id);
        co_return;
    }
    Task<void> replay_device_settings(std::string id) override {
        r->add("replay " + id);
        co_return;
    }
    void spawn_calibration_replay(std::string id) override { r->add("calibration " + id); }
    void cancel_calibration_replay(std::string id) override { r->add("cancel calibration " + id); }
    void note_motor_driver_event(std::string id) override { r->add("motor driver " + id); }
    Task<void> reconcile_pairings(bool, std::string, std::string) override {
        r->add("reconcile");
        co_return;
    }
    void display_overlay(const device_manager::views::views_overlay::SafetyPayload& p) override {
        std::lock_guard lock(r->mutex);
        r->calls.push_back("display " + p.data.device_id + " " + p.data.channel);
        r->overlays.push_back(p);
    }
    void recover_overlay(std::string id, std::string channel) override { r->add("recover " + id + " " + channel); }
    void forget_device_overlay(std::string id) override { r->add("forget " + id); }
    void forget_cards_awaiting_recovery() override { r->add("forget awaiting recovery"); }
    Task<void> replay_session_device_settings(SessionRef s) override {
        r->add("session replay " + s.session_id);
        co_return;
    }
    Task<void> apply_session_safety(SessionRef s) override {
        r->add("session safety " + s.session_id);
        co_return;
    }
    Task<void> restore_workspace_transform_from_sibling(SessionRef s) override {
        r->add("session transform " + s.session_id);
        co_return;
    }
    Task<void> reassert_safety_after_session_end(std::string id) override {
        r->add("safety after " + id);
        co_return;
    }
    void on_session_change(std::optional<SessionRef> s) override {
        r->add("triggers " + (s ? s->session_id : std::string("none")));
    }
    Task<bool> stop_hid_for_session() override {
        r->add("hid stop");
        co_return r->hid_stops;
    }
    std::optional<device_manager::service::integrations::WaitingHidPair> suspended_hid_pair() override {
        std::lock_guard lock(r->mutex);
        if (!r->suspended) return std::nullopt;
        return device_manager::service::integrations::WaitingHidPair{r->suspended_pair, r->waits_for};
    }
    void hid_pair_waits_for_session_end() override {
        std::lock_guard lock(r->mutex);
        r->calls.push_back("hid waits for session end");
        r->waits_for = device_manager::service::integrations::HidWait::SessionEnd;
    }
    Task<std::vector<std::string>> find_active_force_sessions() override {
        r->add("force sessions");
        co_return r->force_sessions;
    }
    void retry_serial_hand_back() override { r->add("serial hand-back"); }
    Task<bool> try_resume_hid() override {
        r->add("hid resume");
        co_return r->resumes;
    }

    std::shared_ptr<EventsRecord> r;
};

}  // namespace hub_test
