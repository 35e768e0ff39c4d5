#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/setting_value.hpp"
#include "core/time_gate.hpp"
#include "devices/device_update_listener.hpp"
#include "devices/devices_snapshot.hpp"
#include "devices/imu_frame.hpp"
#include "devices/torvik3.hpp"
#include "devices/types.hpp"

namespace boost::asio {
class io_context;
}

namespace korva::service::events {
class event_bus;
}

namespace korva::devices::wireless_sarn_grip_radio_pairing {
class pairing_sequencer;
}

namespace korva::service::settings {

// Hold a device back from readiness when its port is found looping.
inline core::setting_value<bool> block_device_ready_on_loop_detection{false};

}  // namespace korva::service::settings

namespace korva::service {

struct port_claims;
class devices_manager;

// Reopen backoff and failure count of a wireless receiver port.
struct silent_port_state {
    std::uint64_t initial_gap_ms = 750;
    std::uint64_t max_gap_ms = 30000;
    std::uint32_t gap_factor = 2;
    core::time_gate reopen_gate{750, 0, 0};
    core::time_gate warning_gate{60000, 0, 0};
    std::uint32_t attempts = 0;
    std::uint64_t first_failure_ms = 0;
    bool warned = false;
    std::string device_id;
};

struct silent_port_report {
    bool first_warning = false;
    bool repeat_warning = false;
    std::uint32_t attempts = 0;
    std::uint64_t silent_for_ms = 0;
    std::uint32_t suppressed = 0;
    std::string device_id;
};

// What selection reads of a device: the handedness only for arms.
struct selection_view {
    std::string id;
    devices::device_type type = devices::device_type::none;
    devices::device_family family = devices::device_family::none;
    devices::torvik_handedness handedness = devices::torvik_handedness::unknown;
};

// Whether the selector names the device. With an id, the named kind (arm,
// wired grip, wireless grip) must still match, arm models being
// interchangeable; "*family#id" matches the family. ":connected" fails with a
// warning.
bool selector_matches(const devices::device_selector& selector, const selection_view& device);

// The listener the manager registers on every device it adopts.
class device_events_binder : public devices::device_update_listener {
public:
    explicit device_events_binder(devices_manager& manager) : _manager(&manager) {}
    void on_device_update(devices::device_type type, const std::string& id) override;
    void on_device_ready(devices::device_type type, const std::string& id) override;
    void on_device_stop(devices::device_type type, const std::string& id,
                        const std::string& port) override;
    // Devices may outlive the manager and still report from the I/O thread.
    void detach();

private:
    std::mutex _mutex;
    devices_manager* _manager;
};

// Every device object of the service, one per port, reconciled with what
// detection reports by update() on the engine's pool.
class devices_manager : public devices::device_update_listener {
public:
    using torvik3 = devices::torvik3;
    using sarn_grip = devices::sarn_grip;
    using wireless_sarn_grip = devices::wireless_sarn_grip;

    struct torvik_detected_status {
        bool available = false;
        torvik3::subtype subtype = 0;
        friend bool operator==(const torvik_detected_status&, const torvik_detected_status&) = default;
    };

    struct port_loop_state {
        std::int64_t first_disconnect_ms = 0;
        std::uint32_t disconnects = 0;
        bool blocked = false;
    };

    static constexpr std::uint64_t k_loop_window_ms = 60000;
    static constexpr std::uint32_t k_loop_threshold = 3;

    // `bus` null: the process's bus.
    explicit devices_manager(boost::asio::io_context& io, events::event_bus* bus = nullptr);
    ~devices_manager() override;
    devices_manager(const devices_manager&) = delete;
    devices_manager& operator=(const devices_manager&) = delete;

    void set_ready_hint(std::function<void()> hint);
    void notify_ready_hint() const;
    // Milliseconds of the installed clock, else of the steady clock.
    std::uint64_t clock_ms() const;

    bool get_by_id(const std::string& id, std::shared_ptr<torvik3>& out) const;
    bool get_by_id(const std::string& id, std::shared_ptr<sarn_grip>& out) const;
    bool get_by_id(const std::string& id, std::shared_ptr<wireless_sarn_grip>& out) const;
    // The caller holds the class's list mutex.
    bool get_by_port(const std::string& port, std::shared_ptr<torvik3>& out) const;
    bool get_by_port(const std::string& port, std::shared_ptr<sarn_grip>& out) const;
    bool get_by_port(const std::string& port, std::shared_ptr<wireless_sarn_grip>& out) const;
    bool contains_torvik_id(const std::string& id) const;
    bool contains_grip_id(const std::string& id) const;
    devices::device_family get_device_family(const std::string& id) const;
    devices::device_type get_device_type(const std::string& id) const;

    bool removal_pending(const std::string& port) const;
    // Whether a device of any family is on the port, running or not yet removed.
    bool holds_port(const std::string& port) const;
    // Off drops every device: a ready one is reported disconnected.
    void set_serial_enable(bool enable);

    silent_port_report note_silent_port_failure(const std::string& port);
    std::uint32_t silent_port_attempts(const std::string& port) const;

    static std::map<std::string, torvik_detected_status> get_detected_torvik3_from_port_states(
        const std::map<std::string, bool>& torvik3_ports,
        const std::map<std::string, bool>& torvik3x_ports);
    void update(const std::map<std::string, torvik_detected_status>& arms,
                const std::map<std::string, bool>& grips,
                const std::map<std::string, bool>& wireless_grips);
    bool flag_remove_by_port(const std::string& port);
    // A device's stop report: the port is removed unless the device on it by
    // then runs, because a report can come late, after a successor took the port.
    bool flag_stopped_port(const std::string& port);
    bool release_wireless_sarn_grip_port(const std::string& port);
    // A pairing sequence on the manager's I/O context over the two ports, with
    // the standard time limits; the manager keeps no reference to it.
    std::shared_ptr<devices::wireless_sarn_grip_radio_pairing::pairing_sequencer>
    create_radio_pairing(std::string transceiver_port, std::string handle_port,
                         std::function<bool(const std::string&)> port_present,
                         std::uint64_t seed) const;
    struct removal {
        std::size_t devices = 0;  // taken off the port
        // Whether detection must classify the port again before anything
        // opens it (on_port_cleared has been called).
        bool reclassify = false;
    };
    removal remove_by_port(const std::string& port);
    void disconnection_loop_detection(const std::string& port, devices::device_family family,
                                      const std::string& id);
    void clear_port_block(const std::string& port);

    // Read side: copies made under one family list lock at a time.
    devices::devices_snapshot get_ready_devices_snapshot(bool presented) const;
    // The same into `out`, whose entries and strings are reused while their
    // device stays ready.
    void get_ready_devices_snapshot(bool presented, devices::devices_snapshot& out) const;
    std::vector<std::string> torvik3_ids(bool ready_only) const;
    std::vector<std::string> sarn_grip_ids(bool ready_only) const;
    std::vector<std::string> wireless_sarn_grip_ids(bool ready_only) const;
    std::vector<std::shared_ptr<torvik3>> torvik3s(bool ready_only) const;
    std::vector<std::shared_ptr<sarn_grip>> sarn_grips(bool ready_only) const;
    std::vector<std::shared_ptr<wireless_sarn_grip>> wireless_sarn_grips(bool ready_only) const;
    // The same, refilled in place: no allocation once grown (ids of up to
    // the string's inline length).
    void torvik3_ids(bool ready_only, std::vector<std::string>& out) const;
    void sarn_grip_ids(bool ready_only, std::vector<std::string>& out) const;
    void wireless_sarn_grip_ids(bool ready_only, std::vector<std::string>& out) const;
    void torvik3s(bool ready_only, std::vector<std::shared_ptr<torvik3>>& out) const;
    void sarn_grips(bool ready_only, std::vector<std::shared_ptr<sarn_grip>>& out) const;
    void wireless_sarn_grips(bool ready_only,
                             std::vector<std::shared_ptr<wireless_sarn_grip>>& out) const;
    // For T = torvik3, sarn_grip, wireless_sarn_grip; never looks at readiness.
    template <class T>
    std::vector<std::shared_ptr<T>> select_devices(const devices::device_selector& selector) const;

    // The ready arms, refilled in place: no allocation once grown.
    void ready_torvik3(std::vector<std::shared_ptr<torvik3>>& out) const;
    void ready_wireless_sarn_grips(std::vector<std::shared_ptr<wireless_sarn_grip>>& out) const;
    std::size_t device_count() const;

    void set_clock_for_test(std::function<std::uint64_t()> clock);
    // The timing of every arm a devices manager creates from now on; none
    // restores the arm's own. Lets a test run an arm's clock ahead instead of
    // waiting out its wake-up delay.
    static void set_torvik3_timing_for_test(std::optional<devices::torvik3_timing> timing);
    // The reply time-outs of every grip a devices manager creates from now on,
    // 0 or none the grip's own. Lets a test keep a grip that answers from
    // timing out on a stalled machine.
    struct grip_reply_timeouts {
        std::int64_t sarn_grip_ms = 0;
        std::int64_t wireless_sarn_grip_ms = 0;
    };
    static void set_grip_reply_timeouts_for_test(std::optional<grip_reply_timeouts> timeouts);
    void adopt_torvik3_for_test(std::shared_ptr<torvik3> device);
    void adopt_sarn_grip_for_test(std::shared_ptr<sarn_grip> device);
    void adopt_wireless_sarn_grip_for_test(std::shared_ptr<wireless_sarn_grip> device);
    void drop_port_for_test(const std::string& port);

    boost::asio::io_context& io;
    std::shared_ptr<device_events_binder> events_binder;
    std::function<void()> ready_hint;
    port_claims* claims = nullptr;
    // Called once a removal has taken the devices off a port and what
    // detection found there may be stale, so it probes the port afresh.
    std::function<void(const std::string&)> on_port_cleared;
    // The USB reset; tests replace it.
    std::function<std::int32_t(const std::string&)> usb_reset;

    mutable std::mutex removal_mutex;
    std::set<std::string> ports_to_remove;
    std::set<std::string> ports_being_removed;
    std::set<std::string> ports_flagged_by_stop;  // a subset of ports_to_remove
    mutable std::mutex loop_mutex;
    std::map<std::string, port_loop_state> port_loops;
    mutable std::mutex silent_mutex;
    std::map<std::string, silent_port_state> silent_ports;
    std::function<std::uint64_t()> clock;
    mutable std::mutex torvik3_mutex;
    std::vector<std::shared_ptr<torvik3>> torvik3_list;
    std::map<std::string, bool> torvik3_ready_by_port;
    mutable std::mutex sarn_grip_mutex;
    std::vector<std::shared_ptr<sarn_grip>> sarn_grip_list;
    std::map<std::string, bool> sarn_grip_ready_by_port;
    mutable std::mutex wireless_sarn_grip_mutex;
    std::vector<std::shared_ptr<wireless_sarn_grip>> wireless_sarn_grip_list;
    std::map<std::string, bool> wireless_sarn_grip_ready_by_port;
    // Ports whose devices a removal took off, until detection reports them
    // again; a receiver's backoff outlives the classification gap. update() only.
    std::set<std::string> ports_awaiting_detection;

private:
    bool flag_port(const std::string& port, bool by_stop);
    // Whether a device on the port has its client running.
    bool runs_device(const std::string& port) const;
    bool port_claimed(const std::string& port) const;
    bool reopen_allowed(const std::string& port);
    void reset_silent_state(const std::string& port, const std::string& id);
    bool loop_blocked(const std::string& port) const;
    template <class T>
    std::string ready_snapshot(T& device) const;
    events::event_bus& bus() const;

    events::event_bus* _bus;
};

}  // namespace korva::service
