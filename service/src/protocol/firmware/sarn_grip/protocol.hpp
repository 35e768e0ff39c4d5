#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "protocol/firmware_message.hpp"

namespace korva::protocol {

// Wired grip wire format: one header byte, then a payload whose size depends
// only on the header and the direction. Little-endian, packed.

#pragma pack(push, 1)

struct sarn_grip_device_info_payload {
    std::uint8_t prefix = 0;
    std::uint16_t id = 0;
    std::uint8_t model = 0;
    std::uint8_t hw = 0;  // hardware revision
    std::uint8_t fw = 0;  // firmware version
};

struct sarn_grip_status_update_payload {
    std::uint16_t id = 0;
    std::uint8_t error = 0;
    std::uint8_t hall = 0;  // hall-effect sensor level
    // Quaternion w, x, y, z. A plain array: std::array's members would be
    // called on a misaligned object.
    float orientation[4] = {};
    std::uint8_t aux_tag = 0;                // aux_data holds the button only above 1
    std::array<std::uint8_t, 4> aux_data{};  // byte 0 non-zero: button pressed
};

struct sarn_grip_error_update_payload {
    std::uint16_t value = 0;
    std::uint8_t extra = 0;
};

struct sarn_grip_error_query_payload {
    std::uint16_t value = 0;
};

struct sarn_grip_state_update_payload {
    std::uint16_t value = 0;
    std::uint8_t flag = 0;
    std::uint8_t reserved = 0;
};

#pragma pack(pop)

static_assert(sizeof(sarn_grip_device_info_payload) == 6);
static_assert(sizeof(sarn_grip_status_update_payload) == 25);
static_assert(sizeof(sarn_grip_error_update_payload) == 3);
static_assert(sizeof(sarn_grip_error_query_payload) == 2);
static_assert(sizeof(sarn_grip_state_update_payload) == 4);

namespace sarn_grip_header {
inline constexpr std::uint8_t wakeup = 0x0A;
inline constexpr std::uint8_t device_info = 0xD0;
inline constexpr std::uint8_t status_update = 0xDA;
inline constexpr std::uint8_t state_update = 0xDB;
inline constexpr std::uint8_t error = 0xEA;  // error_query out, error_update in
}  // namespace sarn_grip_header

using sarn_grip_wakeup_message =
    outgoing_firmware_message_without_payload<sarn_grip_header::wakeup>;
using sarn_grip_error_query_message =
    outgoing_firmware_message_with_payload<sarn_grip_error_query_payload, sarn_grip_header::error>;
using sarn_grip_state_update_message =
    outgoing_firmware_message_with_payload<sarn_grip_state_update_payload,
                                           sarn_grip_header::state_update>;
using sarn_grip_device_info_message =
    incoming_firmware_message_with_payload<sarn_grip_device_info_payload,
                                           sarn_grip_header::device_info>;
using sarn_grip_status_update_message =
    incoming_firmware_message_with_payload<sarn_grip_status_update_payload,
                                           sarn_grip_header::status_update>;
using sarn_grip_error_update_message =
    incoming_firmware_message_with_payload<sarn_grip_error_update_payload, sarn_grip_header::error>;

static_assert(sizeof(sarn_grip_status_update_message) == 26);
static_assert(sizeof(sarn_grip_state_update_message) == 5);

bool is_sarn_grip_header_valid(std::uint8_t header) noexcept;
std::string_view sarn_grip_code_name(std::uint8_t header) noexcept;

sarn_grip_device_info_payload create_sarn_grip_device_info_payload(std::uint8_t prefix,
                                                                   std::uint16_t id,
                                                                   std::uint8_t model,
                                                                   std::uint8_t hw,
                                                                   std::uint8_t fw) noexcept;
sarn_grip_error_query_payload create_sarn_grip_error_query_payload(std::uint16_t value) noexcept;
sarn_grip_error_update_payload create_sarn_grip_error_update_payload(std::uint16_t value,
                                                                     std::uint8_t extra) noexcept;
sarn_grip_status_update_payload create_sarn_grip_status_update_payload(
    std::uint16_t id, std::uint8_t error, std::uint8_t hall,
    const std::array<float, 4>& orientation, std::uint8_t aux_tag,
    std::array<std::uint8_t, 4> aux_data) noexcept;
// flag 1, reserved 0.
sarn_grip_state_update_payload create_sarn_grip_state_update_payload(std::uint16_t value) noexcept;

}  // namespace korva::protocol
