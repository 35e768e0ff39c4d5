#include "protocol/firmware/wireless_sarn_grip/protocol.hpp"

#include <cmath>

namespace korva::protocol {

void encode_slip(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    out.clear();
    for (const std::uint8_t b : in) {
        if (b == k_slip_end) {
            out.push_back(k_slip_esc);
            out.push_back(k_slip_esc_end);
        } else if (b == k_slip_esc) {
            out.push_back(k_slip_esc);
            out.push_back(k_slip_esc_esc);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(k_slip_end);
}

bool decode_slip(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    if (in.empty() || in.back() == k_slip_esc) return false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::uint8_t b = in[i];
        if (b == k_slip_end) continue;
        if (b != k_slip_esc) {
            out.push_back(b);
            continue;
        }
        // The input does not end in ESC, so a byte follows.
        const std::uint8_t next = in[i + 1];
        if (next == k_slip_esc_end) {
            out.push_back(k_slip_end);
            ++i;
        } else if (next == k_slip_esc_esc) {
            out.push_back(k_slip_esc);
            ++i;
        }
        // Any other byte after ESC: the ESC alone is dropped.
    }
    return true;
}

std::uint8_t compute_buffer_checksum(std::span<const std::uint8_t> buffer) noexcept {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < buffer.size(); ++i) sum = static_cast<std::uint8_t>(sum + buffer[i]);
    return sum;
}

std::string_view wireless_sarn_grip_code_name(std::uint8_t code) noexcept {
    switch (code) {
        case wireless_sarn_grip_code::transceiver_info: return "transceiver_info";
        case wireless_sarn_grip_code::handle_info: return "handle_info";
        case wireless_sarn_grip_code::handle_parameter_set: return "handle_parameter_set";
        case wireless_sarn_grip_code::status_update: return "status_update";
        default: return "unknown";
    }
}

bool is_wireless_sarn_grip_header_valid(std::uint8_t code) noexcept {
    return code == wireless_sarn_grip_code::handle_info ||
           code == wireless_sarn_grip_code::handle_parameter_set ||
           code == wireless_sarn_grip_code::status_update;
}

bool wireless_sarn_grip_frame_fits_layout(std::span<const std::uint8_t> frame) noexcept {
    const std::size_t n = frame.size();
    if (n == 0) return false;
    const std::uint8_t type = frame[0];
    // Every 5-byte reply is read as type, index, length, status, checksum.
    if (n == 5 && (type == wireless_sarn_grip_code::handle_parameter_set || frame[3] == 1))
        return true;
    switch (type) {
        case wireless_sarn_grip_code::handle_info:
            // A failed reply is read no further than its result byte.
            if (n >= 5 && frame[3] != 0) return true;
            return n >= 1 + sizeof(wireless_sarn_grip_device_handle_info_payload);
        case wireless_sarn_grip_code::transceiver_info:
            return n >= 1 + sizeof(wireless_sarn_grip_device_transceiver_info_payload);
        case wireless_sarn_grip_code::status_update:
            return n >= 1 + sizeof(wireless_sarn_grip_status_update_payload);
        default: return true;  // dropped unread
    }
}

std::int32_t heading_wire_value(float degrees) noexcept {
    return static_cast<std::int32_t>(std::lround(static_cast<double>(degrees) * 10.0));
}

std::uint8_t hall_conversion(std::uint8_t status) noexcept {
    return static_cast<std::uint8_t>(status & 0x1F);
}

std::uint8_t button_conversion(std::uint8_t status) noexcept {
    return static_cast<std::uint8_t>(status >> 5);
}

float battery_level_voltage_conversion(std::uint8_t raw) noexcept {
    return 3.0f + static_cast<float>(raw) * 0.005f;
}

float battery_level_percentage_conversion(float volts) noexcept {
    constexpr float low = 3.6f;
    constexpr float high = 4.2f;
    if (volts < low) return 0.0f;
    if (volts > high) return 1.0f;
    return (volts - low) / (high - low);
}

float quaternion_conversion(std::uint16_t raw) noexcept {
    return static_cast<float>(static_cast<std::int16_t>(raw)) * (1.0f / 32768.0f);
}

float acceleration_conversion(std::uint16_t raw) noexcept {
    return quaternion_conversion(raw) * 3.0f * 9.80665f;
}

}  // namespace korva::protocol
