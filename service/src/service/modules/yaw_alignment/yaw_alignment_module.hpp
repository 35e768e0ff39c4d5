#pragma once

// Heading drift correction for wireless grips: for each ready wireless grip
// paired with an arm, one yaw estimator, the grip's configuration (its own
// switch and its calibration, seeded from the family settings per
// ground-truth arm type) and the correction state, all under one mutex.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/ext/quaternion_float.hpp>

#include "core/client_reports.hpp"
#include "core/modules.hpp"
#include "core/setting_value.hpp"
#include "devices/types.hpp"
#include "service/manager/http_reply.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/modules/yaw_alignment/yaw_alignment_records.hpp"
#include "service/modules/yaw_alignment/yaw_estimator.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/session_listener.hpp"

namespace korva::devices {
class torvik3;
class wireless_sarn_grip;
}

namespace korva::net {
struct http_service;
}

namespace korva::service {
class devices_manager;
}

namespace korva::modules::yaw_alignment {

// The family settings, read by the tick from one copy taken at its start.
struct yaw_alignment_settings {
    core::setting_value<bool> enabled{false};
    core::setting_value<float> deadband_deg{10.0f};
    core::setting_value<float> obs_min{0.1f};
    core::setting_value<float> excitation_min{0.35f};
    core::setting_value<float> excitation_ref{0.35f};
    core::setting_value<float> confidence_min{0.3f};
    core::setting_value<float> win_seconds{15.0f};
    core::setting_value<float> persist_seconds{2.5f};
    core::setting_value<float> cooldown_seconds{10.0f};
    core::setting_value<float> still_gyro_dps_max{50.0f};
    core::setting_value<float> button_release_hold_s{0.0f};
    core::setting_value<float> transition_dps{20.0f};
    core::setting_value<float> correction_gain{1.0f};
    core::setting_value<float> feed_hz{50.0f};
    core::setting_value<float> seed_pellan_baseline_deg{0.0f};
    core::setting_value<float> seed_pellan_device_yaw_deg{0.0f};
    core::setting_value<float> seed_torvik3_baseline_deg{0.0f};
    core::setting_value<float> seed_torvik3_device_yaw_deg{0.0f};
};

// A plain copy of the settings, taken once per tick.
struct settings_snapshot {
    bool enabled = false;
    float deadband_deg = 10.0f;
    float obs_min = 0.1f;
    float excitation_min = 0.35f;
    float excitation_ref = 0.35f;
    float confidence_min = 0.3f;
    float win_seconds = 15.0f;
    float persist_seconds = 2.5f;
    float cooldown_seconds = 10.0f;
    float still_gyro_dps_max = 50.0f;
    float button_release_hold_s = 0.0f;
    float transition_dps = 20.0f;
    float correction_gain = 1.0f;
    float feed_hz = 50.0f;
    float seed_pellan_baseline_deg = 0.0f;
    float seed_pellan_device_yaw_deg = 0.0f;
    float seed_torvik3_baseline_deg = 0.0f;
    float seed_torvik3_device_yaw_deg = 0.0f;

    static settings_snapshot take();
};

struct device_entry {
    yaw_estimator estimator;
    yaw_alignment_config config;
    bool cal_button_held = false;
    double cal_button_pressed_s = -1.0;
    double cal_button_released_s = -1.0;
    yaw_estimator::estimate measurement;
    std::string status_json;
    bool status_dirty = true;
    std::int64_t last_packet_stamp = 0;
    double last_feed_s = -1.0;
    glm::quat prev_orientation{1.0f, 0.0f, 0.0f, 0.0f};
    bool has_prev_orientation = false;
    std::int32_t heading_sets_seen = 0;
    std::int32_t persist_count = 0;
    double last_applied_s = -1.0;
    std::optional<yaw_alignment_correction> last_correction;
    std::string_view ground_truth;  // a type name constant
    yaw_alignment_gates gates;
    bool seeded = false;
    bool firmware_checked = false;
    glm::quat mount_rotation{1.0f, 0.0f, 0.0f, 0.0f};
    float mount_yaw_deg = 0.0f;
    std::string_view velocity_frame = "none";
    double mount_polled_s = -1.0;
    glm::quat device_mount_rotation{1.0f, 0.0f, 0.0f, 0.0f};
    bool has_device_mount = false;
    std::int64_t device_mount_version = 0;
    double button_active_s = -1.0;
    std::uint8_t buttons = 0;
    std::array<std::uint32_t, 3> button_presses{};
    float written_delta_deg = 0.0f;
    float target_heading_deg = 0.0f;
    float fired_confidence = 0.0f;
    bool ready = false;
    float ready_drift_deg = 0.0f;
    double ready_s = -1.0;
    std::uint32_t ready_count = 0;
    std::uint32_t fired_ready_count = 0;
    double first_attempt_s = -1.0;
    struct {
        std::int64_t interval_ms = 5000;
        std::int64_t last_ms = 0;
        std::uint32_t suppressed = 0;
    } abandon_log;
    double last_attempt_s = -1.0;
    std::uint32_t pending_seq = 0;
    float pending_drift_deg = 0.0f;
    double sent_s = -1.0;
    std::string_view last_ack_status = "none";
    double last_ack_s = -1.0;
    float gyro_dps = 0.0f;
};

// The type name of an arm as the records carry it: "torvik3", "torvik3x" or
// "pellan"; empty for anything else.
std::string_view ground_truth_name(devices::device_type type) noexcept;

class yaw_alignment_module final : public core::module,
                                   public service::command_handler_plugin,
                                   public service::serialization_plugin {
public:
    using session_ptr = std::shared_ptr<service::sessions::session>;

    // The codes handed back with the entries; nothing else uses them.
    static constexpr int k_configure_code = 71;
    static constexpr int k_calibrate_code = 72;

    // Steady clock in nanoseconds; tests replace it.
    using now_fn = std::int64_t (*)() noexcept;
    static std::int64_t steady_now_ns() noexcept;

    struct options {
        now_fn now = &steady_now_ns;
        // The arm UX module's table when null.
        const service::pairing* pairing = nullptr;
    };

    yaw_alignment_module();
    yaw_alignment_module(service::devices_manager& devices, options o);
    ~yaw_alignment_module() override;
    yaw_alignment_module(const yaw_alignment_module&) = delete;
    yaw_alignment_module& operator=(const yaw_alignment_module&) = delete;

    std::string_view name() const override { return "Grip Yaw Alignment"; }
    void tick() override;

    std::optional<yaw_alignment_config> get_config(std::string_view grip_id) const;
    std::optional<yaw_alignment_config> apply_config(std::string_view grip_id,
                                                     const yaw_alignment_config_patch& patch);
    bool reset_config(std::string_view grip_id);
    void disable_all();

    // Takes the grip's current absolute heading offset as its datum; false
    // without an entry, a valid estimate or enough confidence.
    bool calibrate(std::string_view grip_id);
    // The ready arm the grip is paired with, or null; prototype (0) and
    // stylus (1) handles also need the pen attached to it, tamo (2) and
    // ossery (3) handles do not.
    std::shared_ptr<devices::torvik3> resolve_ground_truth(
        std::string_view grip_id, std::uint32_t handle_subtype,
        const std::vector<std::shared_ptr<devices::torvik3>>& ready_arms) const;

    // The grips that have an entry, in id order.
    std::vector<std::string> tracked_grips() const;
    // Calls `read` with the grip's entry under the mutex; false without one.
    template <class F>
    bool read_entry(std::string_view grip_id, F&& read) const {
        std::lock_guard lock(_mutex);
        const auto it = _entries.find(grip_id);
        if (it == _entries.end()) return false;
        read(static_cast<const device_entry&>(it->second));
        return true;
    }

    // Session entries and snapshot members (yaw_alignment_commands.cpp).
    bool can_handle_command(devices::device_family family, std::string_view name,
                            int& code) override;
    void handle_command(const session_ptr& session, devices::device_family family,
                        std::string_view device_id, int code, std::string_view payload) override;
    bool can_handle_configure(devices::device_family family, std::string_view name,
                              int& code) override;
    void handle_configure(const session_ptr& session, devices::device_family family,
                          std::string_view device_id, int code,
                          std::string_view payload) override;
    void contribute_device_full_payload(const service::sessions::session& session,
                                        devices::device_family family, std::string_view device_id,
                                        extra_map& state, extra_map& status,
                                        extra_map& config) override;
    void contribute_device_streaming_payload(const service::sessions::session& session,
                                             devices::device_family family,
                                             std::string_view device_id, extra_map& state,
                                             extra_map& status) override;

    // The grip's fresh status; none without an entry.
    std::optional<yaw_alignment_status> get_status(std::string_view grip_id) const;

    // Calls `f` with the grip's entry, or null, under the module mutex.
    template <class F>
    auto with_entry(std::string_view grip_id, F&& f) {
        std::lock_guard lock(_mutex);
        const auto it = _entries.find(grip_id);
        return f(it == _entries.end() ? nullptr : &it->second);
    }

    // HTTP routes (yaw_alignment_routes.cpp).
    void init_http_routes(net::http_service& http);
    int handle_http_request(const service::http_context_ptr& ctx);
    int handle_internal_status(const service::http_context_ptr& ctx);
    int handle_internal_calibrate(const service::http_context_ptr& ctx);
    int handle_internal_dashboard(const service::http_context_ptr& ctx);

private:
    yaw_alignment_status build_status_locked(const device_entry& e) const;
    void refresh_status_locked(device_entry& e) const;
    void contribute(const service::sessions::session& session, devices::device_family family,
                    std::string_view device_id, extra_map& status, extra_map* config);
    // The stage gate, the selector and the one wireless grip it names: 200
    // with `out` set, or the status of the error reply sent.
    int resolve_grip_or_error(const service::http_context_ptr& ctx,
                              std::shared_ptr<devices::wireless_sarn_grip>& out, bool bench) const;

    // What a session's entries make the module report, once a second per
    // session and kind: the count held back, when the report may go out.
    enum class report : std::uint8_t {
        calibrate_stage_disabled,
        configure_stage_disabled,
        no_estimate,
        unreadable,
        grip_not_found,
        refused,
        no_state,
    };
    std::optional<std::uint32_t> pass_report(const service::sessions::session& session,
                                             report kind);
    // Both session managers tell it every session's stop; it outlives the
    // module while a manager still holds it.
    struct session_reports final : service::sessions::session_listener {
        core::client_report_gates<report> gates;
        void on_session_stop(const std::uint32_t& session_id) override {
            gates.forget(session_id);
        }
    };

    const service::pairing* pairing_table() const;
    static void seed(device_entry& e, std::string_view ground_truth, const settings_snapshot& s,
                     bool take_family_switch);
    static void clear_fit(device_entry& e);

    service::devices_manager& _devices;
    const now_fn _now;
    const service::pairing* const _pairing;

    std::shared_ptr<session_reports> _reports = std::make_shared<session_reports>();
    mutable std::mutex _mutex;
    std::map<std::string, device_entry, std::less<>> _entries;

    // The correction loop (yaw_alignment_loop.cpp): one grip's steps under
    // the mutex, and the buffers the tick refills.
    struct loop_buffers;
    struct pair_cache;
    struct grip_input;
    // The id of the arm the grip may take as its ground truth, or null; held
    // in `cache`, which keeps the grip's pair between calls.
    const std::string* ground_truth_id(std::string_view grip_id, std::uint32_t handle_subtype,
                                       pair_cache& cache) const;
    void run_grip(grip_input& in, const settings_snapshot& s, double now, std::int64_t now_ns);
    void track_acknowledgement(device_entry& e, grip_input& in, const settings_snapshot& s,
                               double now, std::int64_t now_ns);
    void fire(device_entry& e, grip_input& in, const settings_snapshot& s, double now,
              std::int64_t now_ns);
    std::shared_ptr<loop_buffers> _loop;  // made by the first tick
};

}  // namespace korva::modules::yaw_alignment
