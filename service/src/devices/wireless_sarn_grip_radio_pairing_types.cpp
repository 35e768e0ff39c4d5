#include "devices/wireless_sarn_grip_radio_pairing_types.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace korva::devices::wireless_sarn_grip_radio_pairing {

std::string_view to_string(step value) noexcept {
    switch (value) {
    case step::reading_transceiver_config: return "reading_transceiver_config";
    case step::reading_handle_config: return "reading_handle_config";
    case step::transceiver_entering_pairing: return "transceiver_entering_pairing";
    case step::scanning: return "scanning";
    case step::configuring_handle: return "configuring_handle";
    case step::configuring_transceiver: return "configuring_transceiver";
    case step::restarting_transceiver: return "restarting_transceiver";
    }
    return "unknown";
}

std::string_view to_string(failure value) noexcept {
    switch (value) {
    case failure::none: return "none";
    case failure::port_unavailable: return "port_unavailable";
    case failure::transceiver_no_response: return "transceiver_no_response";
    case failure::handle_no_response: return "handle_no_response";
    case failure::transceiver_rejected_pairing_mode: return "transceiver_rejected_pairing_mode";
    case failure::transceiver_not_reenumerated: return "transceiver_not_reenumerated";
    case failure::no_handle_found: return "no_handle_found";
    case failure::unexpected_handles_found: return "unexpected_handles_found";
    case failure::handle_configuration_failed: return "handle_configuration_failed";
    case failure::transceiver_configuration_failed: return "transceiver_configuration_failed";
    case failure::transceiver_on_default_network: return "transceiver_on_default_network";
    }
    return "unknown";
}

std::string_view to_string(network_outcome value) noexcept {
    switch (value) {
    case network_outcome::restored: return "restored";
    case network_outcome::new_: return "new";
    default: return "unknown";
    }
}

std::string_view to_string(pairing_method value) noexcept {
    switch (value) {
    case pairing_method::cable: return "cable";
    case pairing_method::wireless: return "wireless";
    }
    return "unknown";
}

std::string_view to_string(pairing_mode value) noexcept {
    return value == pairing_mode::add ? "add" : "replace";
}

std::optional<pairing_method> parse_pairing_method(std::string_view text) noexcept {
    if (text == "cable") return pairing_method::cable;
    if (text == "wireless") return pairing_method::wireless;
    return std::nullopt;
}

std::optional<pairing_mode> parse_pairing_mode(std::string_view text) noexcept {
    if (text == "replace") return pairing_mode::replace;
    if (text == "add") return pairing_mode::add;
    return std::nullopt;
}

bool is_quiet_channel(std::uint8_t channel) noexcept {
    return channel <= 83 &&
           std::find(NOISY_CHANNELS.begin(), NOISY_CHANNELS.end(), channel) == NOISY_CHANNELS.end();
}

std::uint8_t choose_channel(std::uint8_t current, std::optional<std::uint8_t> requested,
                            std::mt19937& generator) {
    if (requested) return *requested;
    if (is_quiet_channel(current)) return current;
    std::uniform_int_distribution<std::size_t> pick(0, PREFERRED_CHANNELS.size() - 1);
    return PREFERRED_CHANNELS[pick(generator)];
}

std::string format_ids(const std::set<std::uint16_t>& ids) {
    if (ids.empty()) return "none";
    std::string out;
    for (const auto id : ids) {
        if (!out.empty()) out += ", ";
        fmt::format_to(std::back_inserter(out), "0x{:04X}", id);
    }
    return out;
}

wireless_sarn_grip_net_cfg prepare_new_cfg(const wireless_sarn_grip_net_cfg& transceiver_cfg,
                                           const pairing_options& options,
                                           std::mt19937& generator) {
    if (options.mode == pairing_mode::add) return transceiver_cfg;
    auto next = protocol::wsg_pairing::generate_net_cfg(transceiver_cfg, generator);
    next.channel = choose_channel(transceiver_cfg.channel, options.channel, generator);
    return next;
}

}  // namespace korva::devices::wireless_sarn_grip_radio_pairing
