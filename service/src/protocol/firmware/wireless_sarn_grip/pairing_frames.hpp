#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace korva::protocol {

// The private radio network a grip and its transceiver share; 18 bytes in
// wire order.
struct wireless_sarn_grip_net_cfg {
    std::array<std::uint8_t, 4> base_address_0{};
    std::array<std::uint8_t, 4> base_address_1{};
    std::array<std::uint8_t, 8> prefixes{};  // one per radio pipe
    std::uint8_t channel = 0;
    std::uint8_t byte_17 = 0;  // carried unchanged

    bool operator==(const wireless_sarn_grip_net_cfg&) const = default;
};
static_assert(sizeof(wireless_sarn_grip_net_cfg) == 18);

}  // namespace korva::protocol

namespace korva::protocol::wsg_pairing {

// One exchange on the transceiver or cabled-handle port during pairing.
struct frame {
    std::uint8_t type = 0;
    std::uint8_t index = 0;  // replies are matched to requests by type and index
    std::vector<std::uint8_t> payload;  // at most 255 bytes

    bool operator==(const frame&) const = default;
};

// Stuffed wire bytes, END included; empty (with a warning) for a payload
// whose length does not fit its length byte.
std::vector<std::uint8_t> encode_frame(std::uint8_t type, std::uint8_t index,
                                       std::span<const std::uint8_t> payload);
// The frame carried by the bytes between two ENDs.
std::optional<frame> decode_frame(std::span<const std::uint8_t> bytes);

// Cuts frames out of a byte stream; a bad segment is dropped silently.
class frame_reader {
public:
    static constexpr std::size_t k_max_pending = 512;

    std::vector<frame> feed(std::span<const std::uint8_t> bytes);
    void clear() noexcept { _pending.clear(); }

private:
    std::vector<std::uint8_t> _pending;
};

bool is_ok_reply(const frame& f) noexcept;
bool is_error_reply(const frame& f) noexcept;
std::optional<wireless_sarn_grip_net_cfg> parse_net_cfg(const frame& f);

struct handle_in_pairing {
    std::uint8_t status = 0;  // 0 success, else the handle radio's error code
    std::uint8_t byte_1 = 0;  // not interpreted
    std::uint16_t handle_id = 0;
};
std::optional<handle_in_pairing> parse_handle_in_pairing(const frame& f);
std::optional<std::uint16_t> parse_handle_id(const frame& f);

// The 18 payload bytes of a configuration.
std::array<std::uint8_t, 18> net_cfg_bytes(const wireless_sarn_grip_net_cfg& cfg) noexcept;

bool is_valid_net_cfg(const wireless_sarn_grip_net_cfg& cfg) noexcept;
bool is_factory_default_net(const wireless_sarn_grip_net_cfg& cfg) noexcept;
// A fresh valid network other than `current`, keeping its channel and byte 17.
wireless_sarn_grip_net_cfg generate_net_cfg(const wireless_sarn_grip_net_cfg& current,
                                            std::mt19937& generator);

}  // namespace korva::protocol::wsg_pairing
