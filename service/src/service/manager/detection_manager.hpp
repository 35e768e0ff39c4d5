#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/setting_value.hpp"

namespace korva::service {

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

}  // namespace korva::service
