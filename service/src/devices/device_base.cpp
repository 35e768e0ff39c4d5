#include "devices/device_base.hpp"

namespace korva::devices {

protocol::protocol_family capability_kind(device_type type) noexcept {
    switch (type) {
        case device_type::sarn_grip: return protocol::protocol_family::sarn_grip;
        case device_type::wireless_sarn_grip:
        case device_type::tamo:
        case device_type::ossery:
        case device_type::custom_sarn_grip: return protocol::protocol_family::wireless_sarn_grip;
        default: return protocol::protocol_family::torvik3;
    }
}

bool device_base::check_supported(protocol::capability capability, std::string& reason) const {
    const auto* row = protocol::find_capability(capability);
    if (!row || row->family != capability_kind(get_type())) {
        reason.clear();
        return true;
    }
    if (!protocol::check_supported(*row, get_firmware_version(), reason)) return false;
    if (runtime_supported(capability)) return true;
    reason = protocol::runtime_unsupported_message(*row);
    return false;
}

bool device_base::is_supported(protocol::capability capability) const {
    const auto* row = protocol::find_capability(capability);
    if (!row || row->family != capability_kind(get_type())) return true;
    return protocol::is_supported(capability, get_firmware_version()) &&
           runtime_supported(capability);
}

}  // namespace korva::devices
