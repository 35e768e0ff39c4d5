// Any bytes as a HEX file through the board loader's check: -1, -2, -3 or a
// byte count, and for files a plain reader can follow (no NUL, no line past
// the loader's 1023 characters) the same verdict and count as that reader.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "firmware/teensy_wrapper.h"

namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The Teensy 4.1's rules, line by line: -2 for any fault, -3 for no data.
int plain_reader(std::string_view text) {
    constexpr std::uint64_t code = 0x7C0000;
    std::uint64_t base = 0;
    int count = 0;
    while (!text.empty()) {
        const auto cut = text.find('\n');
        std::string_view line = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() < 11 || line[0] != ':') return -2;
        const auto byte = [&](std::size_t i) {
            const int hi = digit(line[1 + 2 * i]), lo = digit(line[2 + 2 * i]);
            return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
        };
        const int n = byte(0);
        if (n < 0 || line.size() != 11 + 2 * static_cast<std::size_t>(n)) return -2;
        int sum = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) + 5; ++i) {
            const int b = byte(i);
            if (b < 0) return -2;
            sum += b;
        }
        if (sum % 256 != 0) return -2;
        const std::uint64_t addr = static_cast<std::uint64_t>(byte(1) * 256 + byte(2));
        const int type = byte(3);
        const auto word = [&] { return static_cast<std::uint64_t>(byte(4) * 256 + byte(5)); };
        if (type == 0) {
            if (base + addr + static_cast<std::uint64_t>(n) > code) return -2;
            count += n;
        } else if (type == 1) {
            if (addr != 0 || n != 0) return -2;
            return count == 0 ? -3 : count;
        } else if (type == 2) {
            if (n != 2) return -2;
            base = word() * 16;
        } else if (type == 4) {
            if (n != 2) return -2;
            base = word() * 65536;
            if (base >= 0x60000000 && base < 0x60000000 + code) base -= 0x60000000;
        } else if (type == 3 || type == 5) {
            if (n != 4) return -2;
        } else {
            return -2;
        }
    }
    return -2;  // no end record
}

bool plain(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    std::size_t line = 0;
    for (const char c : text) {
        line = c == '\n' ? 0 : line + 1;
        if (line >= 1023) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static const std::string path = "/tmp/korva-fuzz-intel-hex-" + std::to_string(::getpid()) + ".hex";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    const int r = teensy_verify_hex(path.c_str());
    if (r == 0 || r < -3) std::abort();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (plain(text) && plain_reader(text) != r) std::abort();
    return 0;
}
