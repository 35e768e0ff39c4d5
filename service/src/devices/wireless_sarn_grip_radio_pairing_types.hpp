#pragma once

// The vocabulary of pairing a wireless grip handle with its USB transceiver:
// steps, failures, request options, timing and the result of one run.

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "protocol/firmware/wireless_sarn_grip/pairing_frames.hpp"

namespace korva::devices::wireless_sarn_grip_radio_pairing {

using protocol::wireless_sarn_grip_net_cfg;

enum class step : std::uint8_t {
    reading_transceiver_config = 0,
    reading_handle_config = 1,
    transceiver_entering_pairing = 2,
    scanning = 3,
    configuring_handle = 4,
    configuring_transceiver = 5,
    restarting_transceiver = 6,
};

enum class failure : std::uint8_t {
    none = 0,
    port_unavailable = 1,
    transceiver_no_response = 2,
    handle_no_response = 3,
    transceiver_rejected_pairing_mode = 4,
    transceiver_not_reenumerated = 5,
    no_handle_found = 6,
    unexpected_handles_found = 7,
    handle_configuration_failed = 8,
    transceiver_configuration_failed = 9,
    transceiver_on_default_network = 10,
};

// Where a device's network stands after a failed run.
enum class network_outcome : std::uint8_t {
    restored = 0,  // untouched or put back
    new_ = 1,      // holds the new network
    unknown = 2,   // a write may or may not have taken effect
};

enum class pairing_method : std::uint8_t { cable = 0, wireless = 1 };
enum class pairing_mode : std::uint8_t { replace = 0, add = 1 };

std::string_view to_string(step value) noexcept;
std::string_view to_string(failure value) noexcept;
std::string_view to_string(network_outcome value) noexcept;
std::string_view to_string(pairing_method value) noexcept;
std::string_view to_string(pairing_mode value) noexcept;

// Exact, case-sensitive wire names.
std::optional<pairing_method> parse_pairing_method(std::string_view text) noexcept;
std::optional<pairing_mode> parse_pairing_mode(std::string_view text) noexcept;

struct pairing_options {
    pairing_method method = pairing_method::cable;
    pairing_mode mode = pairing_mode::replace;
    std::optional<std::uint8_t> channel;  // absent: chosen automatically

    bool operator==(const pairing_options&) const = default;
};

// Durations in ms; attempts count sends, the first one included.
struct pairing_timeouts {
    std::int64_t port_open_timeout_ms = 5000;
    std::int64_t port_retry_interval_ms = 250;
    std::int64_t reply_timeout_ms = 1000;
    std::uint8_t query_attempts = 3;
    std::int64_t reboot_timeout_ms = 2000;
    std::int64_t reboot_settle_ms = 1500;
    std::int64_t reenumeration_timeout_ms = 20000;
    std::int64_t scan_poll_interval_ms = 1000;
    std::int64_t scan_timeout_ms = 30000;
    std::int64_t radio_write_timeout_ms = 25000;
    std::uint8_t radio_write_attempts = 3;
    std::int64_t transceiver_write_timeout_ms = 2000;
    std::uint8_t transceiver_write_attempts = 3;
    std::int64_t restore_timeout_ms = 3000;
};

struct pairing_result {
    // Qualified: the member names hide the types.
    wireless_sarn_grip_radio_pairing::failure failure = failure::none;
    wireless_sarn_grip_radio_pairing::step failed_step = step::reading_transceiver_config;
    std::string message;  // the failure text, or the restart warning of a success
    std::optional<std::uint16_t> handle_id;
    std::optional<wireless_sarn_grip_net_cfg> network;  // the new network, on success
    bool transceiver_restored = false;
    bool handle_restored = false;
    network_outcome transceiver_network = network_outcome::restored;
    network_outcome handle_network = network_outcome::restored;
};

inline constexpr std::array<std::uint8_t, 9> NOISY_CHANNELS{1, 2, 3, 25, 26, 27, 79, 80, 81};
inline constexpr std::array<std::uint8_t, 5> PREFERRED_CHANNELS{76, 75, 77, 49, 50};

bool is_quiet_channel(std::uint8_t channel) noexcept;
std::uint8_t choose_channel(std::uint8_t current, std::optional<std::uint8_t> requested,
                            std::mt19937& generator);

// "0x00AB, 0x1234"; "none" for an empty set.
std::string format_ids(const std::set<std::uint16_t>& ids);

// The network a run writes: the transceiver's own one in add mode, else a
// fresh one on a chosen channel.
wireless_sarn_grip_net_cfg prepare_new_cfg(const wireless_sarn_grip_net_cfg& transceiver_cfg,
                                           const pairing_options& options,
                                           std::mt19937& generator);

// Request types on the two ports.
namespace message {
inline constexpr std::uint8_t pairing_mode = 0xC0;       // transceiver; 0x01 enter, 0x00 leave
inline constexpr std::uint8_t store_config = 0xC3;       // transceiver
inline constexpr std::uint8_t read_config = 0xC4;        // transceiver
inline constexpr std::uint8_t scan = 0xC5;               // transceiver
inline constexpr std::uint8_t handle_identity = 0xD0;    // handle
inline constexpr std::uint8_t write_handle = 0xD4;       // handle, or through the transceiver
inline constexpr std::uint8_t read_handle_config = 0xD5; // handle
}  // namespace message

}  // namespace korva::devices::wireless_sarn_grip_radio_pairing
