#include "smp_client/util.hpp"

#include <array>

namespace smp_client::util {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> reverse_alphabet() {
    std::array<std::int8_t, 256> r{};
    for (auto& v : r) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return r;
}
constexpr auto sextet = reverse_alphabet();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return unexpected(error("base64: invalid length " + std::to_string(text.size())));
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t pad = 0;
        if (last) pad = text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (k >= 4 - pad) {
                n <<= 6;
                continue;
            }
            const std::int8_t v = sextet[static_cast<unsigned char>(c)];
            if (v < 0)
                return unexpected(error("base64: invalid byte " + std::to_string(static_cast<unsigned char>(c)) +
                                        " at offset " + std::to_string(i + k)));
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
            return unexpected(error("base64: non-canonical last symbol at offset " + std::to_string(i + 3 - pad)));
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

std::uint16_t crc16_xmodem(std::span<const std::uint8_t> bytes) noexcept {
    std::uint16_t crc = 0;
    for (const std::uint8_t b : bytes) {
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int k = 0; k < 8; ++k)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<std::uint8_t> empty_cbor_body() { return {0xA0}; }

const cbor::Value* integer_entry(const cbor::Value& value, std::string_view key) {
    const cbor::Value& map = value.untagged();
    if (map.kind() != cbor::Value::Kind::Map) return nullptr;
    for (const auto& [k, v] : map.entries()) {
        const cbor::Value& name = k.untagged();
        const cbor::Value& n = v.untagged();
        if (name.kind() == cbor::Value::Kind::Text && name.as_text() == key && n.is_integer()) return &n;
    }
    return nullptr;
}

Result<> check_rc(const cbor::Value& value) {
    const cbor::Value* rc = integer_entry(value, "rc");
    if (!rc) return {};
    // As a signed 64-bit number: -1 - n for a negative one.
    const auto code = rc->kind() == cbor::Value::Kind::Unsigned ? static_cast<std::int64_t>(rc->raw())
                                                                 : -1 - static_cast<std::int64_t>(rc->raw());
    if (code == 0) return {};
    return unexpected(error("device returned error: rc=" + std::to_string(code)));
}

}  // namespace smp_client::util
