#pragma once

// A grip's Zephyr firmware and its MCUboot images: the request that sends
// the running firmware into its boot loader, and the SHA-256 hash an image
// carries in its trailer, with the check that the image still has it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/expected.hpp"
#include "serial_port/serial_port.hpp"

namespace device_manager::firmware::zephyr_management {

using Done = Expected<std::monostate>;

inline constexpr std::uint32_t image_magic = 0x96f3b83d;
inline constexpr std::uint16_t tlv_info_magic = 0x6907;
inline constexpr std::uint8_t tlv_sha256 = 0x10;

struct ImageHeader {
    std::uint32_t magic = 0;
    std::uint32_t load_addr = 0;
    std::uint16_t hdr_size = 0;
    std::uint32_t img_size = 0;
    std::uint32_t flags = 0;
    std::uint8_t ver_major = 0;
    std::uint8_t ver_minor = 0;
    std::uint16_t ver_revision = 0;
    std::uint32_t ver_build_num = 0;
};
struct TLVInfo {
    std::uint16_t magic = 0;
    std::uint16_t tlv_size = 0;  // the whole area, these 4 bytes included
};
struct TLVHeader {
    std::uint8_t tlv_type = 0;
    std::uint16_t len = 0;
};

// The value of the image's first SHA-256 entry as stored, whatever its
// length; empty when the trailer has none.
Expected<std::vector<std::uint8_t>> get_hash(std::span<const std::uint8_t> contents);

inline constexpr const char* no_image_hash_text = "firmware file has no image hash";
inline constexpr const char* hash_mismatch_text = "firmware file hash does not match its contents";

// The image's header and body digested and compared with `hash` from
// get_hash: a download cut short or altered is refused before any grip
// sees it.
Done check_image_hash(std::span<const std::uint8_t> contents, std::span<const std::uint8_t> hash);

// The time the boot-loader wait is measured on.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// The request asking the firmware to restart into MCUboot.
inline constexpr std::uint8_t enter_dfu_request[] = {0xD6, 0x01, 0x01, 0x02, 0xDA, 0xC0};

// SLIP-decodes a received frame (its END bytes skipped, a stray escape dropped).
std::vector<std::uint8_t> slip_decode(std::span<const std::uint8_t> raw);

// Sends the request on an open port and waits about 5 s for the grip's
// acknowledgement; silence counts as entered. Fails "Error flushing port",
// "Error entering DFU mode" or "Error reading from port".
Done enter_dfu(serial_port::SerialPort& port, std::string_view port_name, const SteadyNow& now = {});

}  // namespace device_manager::firmware::zephyr_management
