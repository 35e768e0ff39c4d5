#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "descriptors/descriptors.hpp"
#include "core/json/value.hpp"
#include "core/setting_value.hpp"
#include "core/time_gate.hpp"

namespace boost::asio {
class io_context;
}

namespace korva::devices {
class detector;
}

namespace korva::service {

struct port_claims;

// What the detection manager reads of the settings; written only through the registry.
struct detection_settings {
    core::setting_value<std::set<std::string>> excluded_ports;
    core::setting_value<std::uint32_t> max_retries{5};
    core::setting_value<std::uint32_t> handshake_timeout_s{5};
    core::setting_value<std::uint32_t> failure_log_delay_s{10};
    core::setting_value<std::vector<std::string>> allowed_vendor_id_filter;
    core::setting_value<std::vector<std::string>> port_name_substring_filter;
    core::setting_value<std::vector<std::string>> torvik3x_description_filter;
    core::setting_value<std::vector<std::string>> wireless_sarn_grip_description_filter;
    core::setting_value<std::vector<std::string>> additional_ports;

    detection_settings();
};

extern detection_settings s_detection;

inline constexpr std::string_view TRANSCEIVER_USB_PRODUCT = "Korva USB Transceiver";
inline constexpr std::string_view HANDLE_USB_PRODUCT = "Korva Handle";

struct radio_pairing_ports {
    std::vector<std::string> transceivers;
    std::vector<std::string> handles;
};

// Turns the serial ports into classification maps, one port detector per
// port. update() and set_serial_enable() run on one thread at a time;
// to_json() and port_present() may be called from any thread.
class detection_manager {
public:
    // Milliseconds of a steady clock.
    using clock_t = std::function<std::uint64_t()>;

    explicit detection_manager(boost::asio::io_context& io, std::string device_directory = "/dev",
                               clock_t now_ms = {});
    ~detection_manager();
    detection_manager(const detection_manager&) = delete;
    detection_manager& operator=(const detection_manager&) = delete;

    void update();
    void update_ports();
    void update_detection();
    void update_available();

    bool port_present(const std::string& port) const;
    void set_serial_enable(bool enable);
    // The port's device was removed: what its detector found may be another
    // device's, so the next step contacts the port afresh.
    void reset_port(const std::string& port);
    radio_pairing_ports radio_pairing_candidates() const;
    // Where the USB product descriptions are read from; tests point it at a
    // fake sysfs tree. Set before any other thread calls in.
    void set_sys_root(std::string root) { _sys_root = std::move(root); }
    // Where the serial ports are listed; the same rule.
    void set_device_directory(std::string directory) { _directory = std::move(directory); }
    // The record of the last step, with the current retry limit and timeout.
    core::json::value to_json() const;
    // The settings named these additional ports (the list it held, maybe):
    // a pseudo-terminal among them that hung up is found afresh. Any thread.
    void ports_named(const std::vector<std::string>& named);

    boost::asio::io_context& io;
    port_claims* claims = nullptr;
    // Whether a device is on the port. A probe would take that device's
    // replies, so such a port is not probed until its device has gone.
    std::function<bool(const std::string&)> port_in_use;
    mutable std::mutex mutex;  // present_ports only
    std::set<std::string> present_ports;
    std::map<std::string, bool> ports;
    std::map<std::string, bool> ports_torvik3;
    std::map<std::string, bool> ports_torvik3x;
    std::map<std::string, bool> ports_sarn_grip;
    std::map<std::string, bool> ports_wireless_sarn_grip;
    std::map<std::string, std::unique_ptr<devices::detector>> detectors;
    std::vector<std::string> ports_available;
    std::vector<std::string> ports_torvik3_available;
    std::vector<std::string> ports_torvik3x_available;
    std::vector<std::string> ports_sarn_grip_available;
    std::vector<std::string> ports_wireless_sarn_grip_available;
    std::vector<std::string> ports_unavailable;
    std::unordered_map<std::string, core::time_gate> skip_gates;
    std::uint64_t failure_log_delay_ms = 0;
    std::array<std::uint64_t, 6> summary_counts{};
    std::set<std::string> listed_ports;
    std::set<std::string> wsg_described_ports;
    std::set<std::string> torvik3x_described_ports;
    // Pending ports left unprobed at the last step for their device.
    std::set<std::string> held_ports;

private:
    enum class skip { excluded, extra_excluded, extra_not_device, extra_other_pty, claimed };
    void skip_port(const std::string& port, skip why, std::uint64_t now);
    // Whether an additional port is still the device found there. A freed
    // pseudo-terminal's number goes to whatever opens a pty next anywhere on
    // the machine, under the same name, device and inode numbers, with a
    // creation time from a clock too coarse to tell the two apart. A
    // descriptor of the node that was found tells: that node loses its last
    // link once its pty hangs up. A named pty that hung up stays skipped
    // until the settings name it again. Any other port (a real device, a
    // link) is taken by its name.
    bool same_device_as_found(const std::string& port);
    void publish();

    struct named_port {
        descriptors::Fd pty;  // the pty found there; none: taken by its name
        bool hung_up = false;
    };
    std::mutex _named_mutex;
    // By additional port, while it is one.
    std::map<std::string, named_port> _named_ports;
    std::string _directory;
    std::string _sys_root = "/sys";
    clock_t _now_ms;
    bool _filter_refused = false;  // the last port filter selected every entry
    mutable std::mutex _record_mutex;
    std::shared_ptr<const core::json::value> _record;
};

}  // namespace korva::service
