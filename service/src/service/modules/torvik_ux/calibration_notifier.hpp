#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "devices/device_update_listener.hpp"

namespace korva::devices {
class torvik3;
class wireless_sarn_grip;
}  // namespace korva::devices

namespace korva::service {

class devices_manager;
class pairing;

// A Pellan's inkwell: a calibration recorded with the stylus docked sets the
// stylus's heading (and follows its acknowledgement for up to 10 s); one
// without it, or a locked calibration, is reported as
// "device-calibration-failed"; the arm's calibration lock follows whether the
// stylus counts as attached. Notifications are queued on the I/O thread and
// handled in the tick. Owned by a shared_ptr: the arms hold it weakly.
class calibration_notifier : public devices::device_update_listener,
                             public std::enable_shared_from_this<calibration_notifier> {
public:
    struct pending_calibration {
        std::string device_id;
        devices::device_type type = devices::device_type::none;
        bool blocked = false;  // the calibration is locked, not recorded
    };
    struct pending_dock_heading {
        float heading_deg = 0;
        std::uint32_t seq = 0;
        double first_sent_s = -1;  // steady clock
        double last_sent_s = -1;
        std::int32_t attempts = 0;
    };

    static constexpr double k_give_up_s = 10.0;
    static constexpr double k_retry_interval_s = 0.5;
    static constexpr float k_retry_gyro_max_dps = 10.0f;

    calibration_notifier(const pairing& table, const devices_manager& devices);
    // The running engine's devices manager.
    explicit calibration_notifier(const pairing& table);
    ~calibration_notifier() override;
    calibration_notifier(const calibration_notifier&) = delete;
    calibration_notifier& operator=(const calibration_notifier&) = delete;

    void on_state_notification(devices::device_type type, const std::string& id,
                               const protocol::torvik3_state_notification_payload& p) override;
    void on_data_notification(devices::device_type type, const std::string& id,
                              const protocol::torvik3_data_notification_payload& p) override;

    // Main-loop thread, once per tick.
    void update();

private:
    struct queue;

    void process(const pending_calibration& calibration);
    void send_dock_heading(const std::shared_ptr<devices::wireless_sarn_grip>& grip,
                           float heading_deg, bool retry);
    void send_dock_headings(const std::string& torvik_id);
    void retry_pending_dock_headings();
    void publish_failure(const std::string& torvik_id, bool with_message) const;
    bool compute_pen_attached_for(const std::string& torvik_id) const;

    const pairing& _pairing;
    const devices_manager& _devices;
    std::unique_ptr<queue> _pending_calibrations;
    std::unordered_map<std::string, std::uint64_t> _registered_serials;
    std::unordered_map<std::string, pending_dock_heading> _pending_dock_headings;
    std::unordered_map<std::string, bool> _calibration_locked;
    std::vector<std::shared_ptr<devices::torvik3>> _arms;  // refilled every tick
};

}  // namespace korva::service
