#pragma once

// Small pieces the frames and the operations share: the console's base64,
// the frame checksum, hex for logs, the empty request body and the return
// code check.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "smp_client/cbor.hpp"
#include "smp_client/error.hpp"

namespace smp_client::util {

// RFC 4648 with "+", "/" and "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Only canonical text decodes: whole quads, padding only at the end, the
// unused bits of the last quad zero.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
std::uint16_t crc16_xmodem(std::span<const std::uint8_t> bytes) noexcept;

std::string hex(std::span<const std::uint8_t> bytes);

// An empty CBOR map: the single byte A0.
std::vector<std::uint8_t> empty_cbor_body();

// Fails "device returned error: rc=N" when the value is a map whose first
// text key "rc" with an integer holds a non-zero code.
Result<> check_rc(const cbor::Value& value);

// The integer of the first entry of a map whose key is the text `key` and
// whose value is an integer (tags aside), or null.
const cbor::Value* integer_entry(const cbor::Value& value, std::string_view key);

}  // namespace smp_client::util
