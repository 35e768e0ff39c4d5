#pragma once

// Intel HEX images for the board loader's tests: records with their
// checksums, and Teensy 4.1 images of counting bytes with the flash they
// describe.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace hub_test {

inline std::string record_line(std::uint8_t type, std::uint16_t address, const std::vector<std::uint8_t>& data) {
    char text[16];
    std::string line = ":";
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(text, sizeof text, "%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
    line += text;
    for (auto b : data) {
        std::snprintf(text, sizeof text, "%02X", b);
        line += text;
        sum += b;
    }
    std::snprintf(text, sizeof text, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + text + "\n";
}

// A Teensy 4.1 image: `lines` records of 16 bytes from flash offset 0, the
// bytes counting up from `seed`.
struct Image {
    std::string text;
    std::vector<std::uint8_t> flash;  // offset 0 on, 0xFF where no data
};
inline Image image(int lines, std::uint8_t seed) {
    Image i;
    i.text = record_line(4, 0, {0x60, 0x00});
    i.flash.assign(static_cast<std::size_t>(lines) * 16, 0xFF);
    for (int l = 0; l < lines; ++l) {
        std::vector<std::uint8_t> data(16);
        for (int b = 0; b < 16; ++b) data[b] = static_cast<std::uint8_t>(seed + l * 16 + b);
        std::copy(data.begin(), data.end(), i.flash.begin() + l * 16);
        i.text += record_line(0, static_cast<std::uint16_t>(l * 16), data);
    }
    i.text += ":00000001FF\n";
    return i;
}

// Whether the blocks a boot loader stored (by block address) hold the whole
// image, 0xFF past its end.
inline bool holds(const std::map<std::uint32_t, std::vector<std::uint8_t>>& blocks, const Image& image) {
    for (std::size_t at = 0; at < image.flash.size(); at += 1024) {
        const auto it = blocks.find(static_cast<std::uint32_t>(at));
        if (it == blocks.end()) return false;
        for (std::size_t k = 0; k < it->second.size(); ++k) {
            const std::uint8_t want = at + k < image.flash.size() ? image.flash[at + k] : 0xFF;
            if (it->second[k] != want) return false;
        }
    }
    return !blocks.empty();
}
}  // namespace hub_test
