#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace korva::test {

// Bytes as a serial link carries them: floats little-endian.
inline std::vector<std::uint8_t> f32(std::initializer_list<float> floats) {
    std::vector<std::uint8_t> out;
    for (float f : floats) {
        std::uint32_t v;
        std::memcpy(&v, &f, 4);
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return out;
}

inline std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a,
                                           const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace korva::test
