#pragma once
// MCUboot images built byte by byte: a 32-byte header, the body, and a TLV
// area whose SHA-256 entry is computed over header and body.

#include <cstdint>
#include <vector>

#include <openssl/sha.h>

namespace hub_test {

struct McubootImage {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> hash;  // the stored SHA-256
};

inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}
inline void append_tlv(std::vector<std::uint8_t>& b, std::uint8_t type, const std::vector<std::uint8_t>& value) {
    b.push_back(type);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(value.size()));
    b.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    b.insert(b.end(), value.begin(), value.end());
}

// Header (hdr_size 32) and body only, the body's bytes from `seed` on.
inline std::vector<std::uint8_t> mcuboot_header_and_body(std::size_t body, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> b(32, 0);
    put32(b, 0, 0x96f3b83d);
    put16(b, 8, 32);
    put32(b, 12, static_cast<std::uint32_t>(body));
    b[20] = 2;  // version 2.1.0
    b[21] = 1;
    for (std::size_t i = 0; i < body; ++i) b.push_back(static_cast<std::uint8_t>(seed + i * 13));
    return b;
}

// A whole image of `total` bytes or more: the body sized so that the TLV
// area (info and one SHA-256 entry, 40 bytes) ends the file at `total`.
inline McubootImage mcuboot_image(std::size_t total = 300, std::uint8_t seed = 1) {
    const std::size_t body = total > 72 ? total - 72 : 0;
    McubootImage img;
    img.bytes = mcuboot_header_and_body(body, seed);
    img.hash.resize(SHA256_DIGEST_LENGTH);
    SHA256(img.bytes.data(), img.bytes.size(), img.hash.data());
    const std::size_t info = img.bytes.size();
    img.bytes.resize(info + 4);
    put16(img.bytes, info, 0x6907);
    put16(img.bytes, info + 2, 4 + 4 + 32);
    append_tlv(img.bytes, 0x10, img.hash);
    return img;
}

}  // namespace hub_test
