#include "service/manager/detection_manager.hpp"

#include "core/setting_binding.hpp"
#include "protocol/usb_vendor_ids.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service {

namespace {

template <std::size_t N>
std::vector<std::string> strings(const std::array<std::string_view, N>& table) {
    return {table.begin(), table.end()};
}

}  // namespace

// Defaults from constant tables only: other translation units may not be
// initialised yet.
detection_settings::detection_settings()
    : allowed_vendor_id_filter(strings(protocol::vendor_id_all_korva)),
      port_name_substring_filter(std::vector<std::string>{"ttyACM", "ttyUSB", "rfcomm"}),
      torvik3x_description_filter(std::vector<std::string>{"Korva torvik3x"}),
      wireless_sarn_grip_description_filter(
          std::vector<std::string>{"Korva USB Transceiver", "Korva Handle"}) {}

detection_settings s_detection;

namespace {

using core::setting_def;
using core::setting_flag::advanced;

const bool s_registered = [] {
    using core::bind_setting;
    using settings::setting_def_of;
    auto& d = s_detection;
    bind_setting(setting_def_of("devices/detection/excluded_ports"), d.excluded_ports);
    bind_setting(setting_def_of("devices/detection/max_retries"), d.max_retries);
    bind_setting(setting_def_of("devices/detection/handshake_timeout_s"), d.handshake_timeout_s);
    bind_setting(setting_def{"devices/detection/failure_log_delay_s",
                             "Delay before re-logging a detection failure, in seconds (1-60)",
                             advanced, 1, 60},
                 d.failure_log_delay_s);
    bind_setting(setting_def{"devices/detection/allowed_vendor_id_filter",
                             "USB vendor IDs allowed during port enumeration", advanced},
                 d.allowed_vendor_id_filter);
    bind_setting(setting_def{"devices/detection/port_name_substring_filter",
                             "Platform-specific port name substrings to match", advanced},
                 d.port_name_substring_filter);
    bind_setting(
        setting_def{"devices/detection/wireless_sarn_grip_description_filter",
                    "Port description substrings for wireless VaveRode detection", advanced},
        d.wireless_sarn_grip_description_filter);
    bind_setting(setting_def{"devices/detection/torvik3x_description_filter",
                             "Port description substrings for Torvik3x detection", advanced},
                 d.torvik3x_description_filter);
    bind_setting(setting_def_of("devices/detection/additional_ports"), d.additional_ports);
    core::settings::register_setting_alias("devices/detection/extra_ports",
                                           "devices/detection/additional_ports", 0);
    return true;
}();

}  // namespace

}  // namespace korva::service
