#include "protocol/firmware/sarn_grip/protocol.hpp"

#include <cstring>

namespace korva::protocol {

bool is_sarn_grip_header_valid(std::uint8_t header) noexcept {
    switch (header) {
        case sarn_grip_header::wakeup:
        case sarn_grip_header::device_info:
        case sarn_grip_header::status_update:
        case sarn_grip_header::state_update:
        case sarn_grip_header::error: return true;
        default: return false;
    }
}

std::string_view sarn_grip_code_name(std::uint8_t header) noexcept {
    switch (header) {
        case sarn_grip_header::wakeup: return "wakeup";
        case sarn_grip_header::device_info: return "device_info";
        case sarn_grip_header::status_update: return "status_update";
        case sarn_grip_header::state_update: return "state_update";
        case sarn_grip_header::error: return "error_query";
        default: return "unknown";
    }
}

sarn_grip_device_info_payload create_sarn_grip_device_info_payload(std::uint8_t prefix,
                                                                   std::uint16_t id,
                                                                   std::uint8_t model,
                                                                   std::uint8_t hw,
                                                                   std::uint8_t fw) noexcept {
    return {prefix, id, model, hw, fw};
}

sarn_grip_error_query_payload create_sarn_grip_error_query_payload(std::uint16_t value) noexcept {
    return {value};
}

sarn_grip_error_update_payload create_sarn_grip_error_update_payload(std::uint16_t value,
                                                                     std::uint8_t extra) noexcept {
    return {value, extra};
}

sarn_grip_status_update_payload create_sarn_grip_status_update_payload(
    std::uint16_t id, std::uint8_t error, std::uint8_t hall,
    const std::array<float, 4>& orientation, std::uint8_t aux_tag,
    std::array<std::uint8_t, 4> aux_data) noexcept {
    sarn_grip_status_update_payload p;
    p.id = id;
    p.error = error;
    p.hall = hall;
    std::memcpy(p.orientation, orientation.data(), sizeof(p.orientation));
    p.aux_tag = aux_tag;
    p.aux_data = aux_data;
    return p;
}

sarn_grip_state_update_payload create_sarn_grip_state_update_payload(std::uint16_t value) noexcept {
    return {value, 1, 0};
}

}  // namespace korva::protocol
