#pragma once
// Pixels kept as a PNG file beside the tests, for a person to look at what a
// test saw: 0xAARRGGBB row by row, written as 8-bit RGBA.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

namespace hub_test {

inline bool write_png(const std::filesystem::path& file, int width, int height, const std::vector<std::uint32_t>& argb) {
    if (width <= 0 || height <= 0 || argb.size() != std::size_t(width) * std::size_t(height)) return false;
    std::string raw;
    raw.reserve(argb.size() * 4 + std::size_t(height));
    for (int y = 0; y < height; ++y) {
        raw.push_back('\0');  // no filter
        for (int x = 0; x < width; ++x) {
            const auto p = argb[std::size_t(y) * std::size_t(width) + std::size_t(x)];
            for (int shift : {16, 8, 0, 24}) raw.push_back(char((p >> shift) & 0xff));
        }
    }
    uLongf packed_size = compressBound(uLong(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  uLong(raw.size()), Z_BEST_SPEED) != Z_OK)
        return false;
    packed.resize(packed_size);
    const auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
    };
    std::string png = "\x89PNG\r\n\x1a\n";
    const auto chunk = [&](const std::string& type, const std::string& body) {
        const std::string typed = type + body;
        png += be32(std::uint32_t(body.size())) + typed +
               be32(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
    };
    chunk("IHDR", be32(std::uint32_t(width)) + be32(std::uint32_t(height)) + std::string{8, 6, 0, 0, 0});
    chunk("IDAT", packed);
    chunk("IEND", "");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << png;
    return bool(out);
}

}  // namespace hub_test
