#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/firmware_message.hpp"

namespace korva::protocol {

// Wireless grip transceiver wire format: SLIP-coded frames of type, index,
// length, payload and an 8-bit sum checksum. Two-byte fields little-endian.

inline constexpr std::uint8_t k_slip_end = 0xC0;
inline constexpr std::uint8_t k_slip_esc = 0xDB;
inline constexpr std::uint8_t k_slip_esc_end = 0xDC;
inline constexpr std::uint8_t k_slip_esc_esc = 0xDD;

namespace wireless_sarn_grip_code {
inline constexpr std::uint8_t transceiver_info = 0xC2;
inline constexpr std::uint8_t handle_info = 0xD0;
inline constexpr std::uint8_t handle_parameter_set = 0xD1;
inline constexpr std::uint8_t status_update = 0xDA;
}  // namespace wireless_sarn_grip_code

// The handle's absolute heading, in tenths of a degree.
inline constexpr std::uint8_t k_wireless_sarn_grip_heading_parameter = 0x02;

// Each record below is a frame from its index byte (frame byte 1) on; the
// type byte is the message code in front of it.
#pragma pack(push, 1)

struct wireless_sarn_grip_device_transceiver_info_request {
    std::uint8_t index = 0;
    std::uint8_t length = 0;
    std::uint8_t checksum = 0;
};

struct wireless_sarn_grip_device_handle_info_request {
    std::uint8_t index = 0;
    std::uint8_t length = 2;
    std::uint16_t handle_id = 0;
    std::uint8_t checksum = 0;
};

struct wireless_sarn_grip_handle_parameter_set_payload {
    std::uint8_t index = 0;
    std::uint8_t length = 5;
    std::uint16_t handle_id = 0;
    std::uint8_t parameter = 0;
    std::uint16_t value = 0;
    std::uint8_t checksum = 0;
};

struct wireless_sarn_grip_set_extension_data_payload {
    std::uint8_t index = 0;
    std::uint8_t length = 24;
    std::uint16_t handle_id = 0;  // always 0
    std::uint16_t time_stamp = 0;  // wall-clock milliseconds, low 16 bits
    std::array<std::uint8_t, 20> user_data{};
    std::uint8_t checksum = 0;
};

// A reply with one status byte.
struct wireless_sarn_grip_error_payload {
    std::uint8_t index = 0;
    std::uint8_t length = 0;
    std::uint8_t status = 0;
    std::uint8_t checksum = 0;
};

struct wireless_sarn_grip_device_handle_info_payload {
    std::uint8_t index = 0;
    std::uint8_t length = 0;
    std::uint8_t result = 0;  // 0 success
    std::uint8_t handle_slot = 0;  // only slot 0 is supported
    std::uint16_t handle_id = 0;
    std::uint8_t device_type = 0;
    std::uint8_t hardware_version = 0;
    std::uint8_t firmware_major = 0;
    std::uint8_t firmware_minor = 0;
    std::uint8_t checksum = 0;
};

struct wireless_sarn_grip_device_transceiver_info_payload {
    std::uint8_t index = 0;
    std::uint8_t length = 0;
    std::uint8_t result = 0;  // not interpreted
    std::uint8_t firmware_major = 0;
    std::uint8_t firmware_minor = 0;
    std::uint8_t checksum = 0;
};

// Frame bytes 1 to 17, shared by every status variant. Raw values: see the
// conversions below.
struct wireless_sarn_grip_status_fields {
    std::uint8_t index = 0;
    std::uint8_t length = 0;
    std::uint8_t reserved_3 = 0;
    std::uint8_t status = 0;  // hall bits 0-4, buttons bits 5-7
    std::uint16_t handle_id = 0;
    std::uint16_t reserved_7 = 0;
    std::uint16_t quaternion_w = 0;
    std::uint16_t quaternion_x = 0;
    std::uint16_t quaternion_y = 0;
    std::uint16_t quaternion_z = 0;
    std::uint8_t battery = 0;  // 0xFF: charging, no level
};

struct wireless_sarn_grip_status_update_payload {
    wireless_sarn_grip_status_fields fields;
    std::uint8_t checksum = 0;
};

struct wireless_sarn_grip_v2_status_update_payload {
    wireless_sarn_grip_status_fields fields;
    std::uint16_t acceleration_x = 0;
    std::uint16_t acceleration_y = 0;
    std::uint16_t acceleration_z = 0;
    std::uint16_t angular_rate = 0;  // degrees per second
    std::uint8_t checksum = 0;
};

struct wireless_sarn_grip_extended_status_update_payload {
    wireless_sarn_grip_status_fields fields;
    std::array<std::uint8_t, 12> extension_data{};
    std::uint8_t checksum = 0;
};

struct wireless_sarn_grip_v3_status_update_payload {
    wireless_sarn_grip_status_fields fields;
    std::array<std::uint8_t, 7> extension_data{};
    std::uint16_t acceleration_x = 0;
    std::uint16_t acceleration_y = 0;
    std::uint16_t acceleration_z = 0;
    std::uint16_t angular_rate = 0;  // degrees per second
    std::uint8_t checksum = 0;
};

#pragma pack(pop)

static_assert(sizeof(wireless_sarn_grip_status_fields) == 17);
static_assert(sizeof(wireless_sarn_grip_status_update_payload) == 18);
static_assert(sizeof(wireless_sarn_grip_v2_status_update_payload) == 26);
static_assert(sizeof(wireless_sarn_grip_extended_status_update_payload) == 30);
static_assert(sizeof(wireless_sarn_grip_v3_status_update_payload) == 33);
static_assert(sizeof(wireless_sarn_grip_device_handle_info_payload) == 11);
static_assert(sizeof(wireless_sarn_grip_device_transceiver_info_payload) == 6);
static_assert(sizeof(wireless_sarn_grip_error_payload) == 4);

using wireless_sarn_grip_transceiver_info_message =
    outgoing_firmware_message_with_payload<wireless_sarn_grip_device_transceiver_info_request,
                                           wireless_sarn_grip_code::transceiver_info>;
using wireless_sarn_grip_handle_info_message =
    outgoing_firmware_message_with_payload<wireless_sarn_grip_device_handle_info_request,
                                           wireless_sarn_grip_code::handle_info>;
using wireless_sarn_grip_extension_data_message =
    outgoing_firmware_message_with_payload<wireless_sarn_grip_set_extension_data_payload,
                                           wireless_sarn_grip_code::status_update>;
using wireless_sarn_grip_parameter_set_message =
    outgoing_firmware_message_with_payload<wireless_sarn_grip_handle_parameter_set_payload,
                                           wireless_sarn_grip_code::handle_parameter_set>;

static_assert(sizeof(wireless_sarn_grip_transceiver_info_message) == 4);
static_assert(sizeof(wireless_sarn_grip_handle_info_message) == 6);
static_assert(sizeof(wireless_sarn_grip_extension_data_message) == 28);
static_assert(sizeof(wireless_sarn_grip_parameter_set_message) == 9);

// Clears `out`, appends the stuffed bytes and one END.
void encode_slip(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
// Appends the unstuffed bytes to `out`; false, `out` untouched, for an empty
// input or one ending in ESC.
bool decode_slip(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
// Sum of every byte but the last (the checksum slot). At least one byte.
std::uint8_t compute_buffer_checksum(std::span<const std::uint8_t> buffer) noexcept;

std::string_view wireless_sarn_grip_code_name(std::uint8_t code) noexcept;
bool is_wireless_sarn_grip_header_valid(std::uint8_t code) noexcept;

// Whether a checksum-valid decoded frame holds every field its
// type and size make the client read.
bool wireless_sarn_grip_frame_fits_layout(std::span<const std::uint8_t> frame) noexcept;

// Tenths of a degree, halves away from zero.
std::int32_t heading_wire_value(float degrees) noexcept;
std::uint8_t hall_conversion(std::uint8_t status) noexcept;
// Bit 0 button "a", bit 1 "b", bit 2 "c".
std::uint8_t button_conversion(std::uint8_t status) noexcept;
// Volts.
float battery_level_voltage_conversion(std::uint8_t raw) noexcept;
// A fraction from 0 to 1.
float battery_level_percentage_conversion(float volts) noexcept;
float quaternion_conversion(std::uint16_t raw) noexcept;
// m/s², full scale ±3 g.
float acceleration_conversion(std::uint16_t raw) noexcept;

// Sets the checksum of a stored request from the bytes before it.
template <class Message>
void seal_wireless_sarn_grip_message(Message& message) noexcept {
    std::array<std::uint8_t, sizeof(Message)> bytes{};
    std::memcpy(bytes.data(), &message, sizeof(Message));
    message.payload.checksum = compute_buffer_checksum(bytes);
}

}  // namespace korva::protocol
