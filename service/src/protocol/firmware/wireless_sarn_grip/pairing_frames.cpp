#include "protocol/firmware/wireless_sarn_grip/pairing_frames.hpp"

#include <algorithm>
#include <cstring>

#include "core/log.hpp"
#include "protocol/firmware/wireless_sarn_grip/protocol.hpp"

namespace korva::protocol::wsg_pairing {
namespace {

constexpr std::uint8_t k_reserved_a = 0x55;
constexpr std::uint8_t k_reserved_b = 0xAA;

bool is_reserved(std::uint8_t b) noexcept { return b == k_reserved_a || b == k_reserved_b; }

// The first 16 bytes: addresses and prefixes.
bool same_addresses(const wireless_sarn_grip_net_cfg& a, const wireless_sarn_grip_net_cfg& b) {
    return a.base_address_0 == b.base_address_0 && a.base_address_1 == b.base_address_1 &&
           a.prefixes == b.prefixes;
}

constexpr wireless_sarn_grip_net_cfg k_factory_defaults[] = {
    {{0xE7, 0xE7, 0xE7, 0xE7},
     {0xC2, 0xC2, 0xC2, 0xC2},
     {0xE7, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8},
     0,
     0},
    {{0xE8, 0xE8, 0xE8, 0xE8},
     {0xC7, 0xC7, 0xC7, 0xC7},
     {0xE8, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD},
     0,
     0},
};

}  // namespace

std::vector<std::uint8_t> encode_frame(std::uint8_t type, std::uint8_t index,
                                       std::span<const std::uint8_t> payload) {
    KORVA_FAIL_IF_V_MSG(payload.size() > 255, {}, "pairing frame payload of {} bytes",
                        payload.size());
    std::vector<std::uint8_t> raw;
    raw.reserve(payload.size() + 4);
    raw.push_back(type);
    raw.push_back(index);
    raw.push_back(static_cast<std::uint8_t>(payload.size()));
    raw.insert(raw.end(), payload.begin(), payload.end());
    raw.push_back(0);
    raw.back() = compute_buffer_checksum(raw);
    std::vector<std::uint8_t> wire;
    encode_slip(raw, wire);
    return wire;
}

std::optional<frame> decode_frame(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> raw;
    if (!decode_slip(bytes, raw)) return std::nullopt;
    const std::size_t s = raw.size();
    if (s < 4 || s != std::size_t{raw[2]} + 4) return std::nullopt;
    if (raw.back() != compute_buffer_checksum(raw)) return std::nullopt;
    return frame{raw[0], raw[1], {raw.begin() + 3, raw.end() - 1}};
}

std::vector<frame> frame_reader::feed(std::span<const std::uint8_t> bytes) {
    std::vector<frame> frames;
    for (const std::uint8_t b : bytes) {
        if (b == k_slip_end) {
            if (_pending.empty()) continue;
            if (auto f = decode_frame(_pending)) frames.push_back(std::move(*f));
            _pending.clear();
            continue;
        }
        if (_pending.size() >= k_max_pending) _pending.clear();
        _pending.push_back(b);
    }
    return frames;
}

bool is_ok_reply(const frame& f) noexcept { return f.payload.size() == 1 && f.payload[0] == 0; }

bool is_error_reply(const frame& f) noexcept {
    return f.payload.size() == 1 && f.payload[0] != 0;
}

std::optional<wireless_sarn_grip_net_cfg> parse_net_cfg(const frame& f) {
    wireless_sarn_grip_net_cfg cfg;
    if (f.payload.size() != sizeof(cfg)) return std::nullopt;
    std::memcpy(&cfg, f.payload.data(), sizeof(cfg));
    return cfg;
}

std::optional<handle_in_pairing> parse_handle_in_pairing(const frame& f) {
    if (f.payload.size() != 4) return std::nullopt;
    const auto& p = f.payload;
    return handle_in_pairing{p[0], p[1], static_cast<std::uint16_t>(p[2] | (p[3] << 8))};
}

std::optional<std::uint16_t> parse_handle_id(const frame& f) {
    const auto& p = f.payload;
    if (p.size() < 4 || p[0] != 0) return std::nullopt;
    return static_cast<std::uint16_t>(p[2] | (p[3] << 8));
}

std::array<std::uint8_t, 18> net_cfg_bytes(const wireless_sarn_grip_net_cfg& cfg) noexcept {
    std::array<std::uint8_t, 18> out{};
    std::memcpy(out.data(), &cfg, out.size());
    return out;
}

bool is_valid_net_cfg(const wireless_sarn_grip_net_cfg& cfg) noexcept {
    if (is_reserved(cfg.base_address_0[0]) || is_reserved(cfg.base_address_1[0])) return false;
    const auto& p = cfg.prefixes;
    if (std::any_of(p.begin(), p.end(), is_reserved)) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        for (std::size_t j = i + 1; j < p.size(); ++j)
            if (p[i] == p[j]) return false;
    return true;
}

bool is_factory_default_net(const wireless_sarn_grip_net_cfg& cfg) noexcept {
    return std::any_of(std::begin(k_factory_defaults), std::end(k_factory_defaults),
                       [&](const auto& d) { return same_addresses(cfg, d); });
}

wireless_sarn_grip_net_cfg generate_net_cfg(const wireless_sarn_grip_net_cfg& current,
                                            std::mt19937& generator) {
    wireless_sarn_grip_net_cfg next = current;
    // The top 8 bits of one output per byte, as a uniform 0..255 draw gives.
    const auto draw = [&](auto& bytes) {
        for (auto& b : bytes) b = static_cast<std::uint8_t>(generator() >> 24);
    };
    do {
        draw(next.base_address_0);
        draw(next.base_address_1);
        draw(next.prefixes);
    } while (!is_valid_net_cfg(next) || next == current);
    return next;
}

}  // namespace korva::protocol::wsg_pairing
