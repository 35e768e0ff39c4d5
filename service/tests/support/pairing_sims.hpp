#pragma once

// Networks and shortened time limits for pairing runs on the simulators.

#include <algorithm>
#include <cstdint>

#include "devices/wireless_sarn_grip_radio_pairing.hpp"
#include "sim/radio_pairing.hpp"

namespace korva::test::pairing_sims {

namespace rp = devices::wireless_sarn_grip_radio_pairing;
namespace sim = korva::sim;

inline sim::net_bytes net(std::uint8_t seed, std::uint8_t channel) {
    sim::net_bytes n{};
    for (std::size_t i = 0; i < 16; ++i) n[i] = static_cast<std::uint8_t>(0x10 + seed * 3 + i);
    n[16] = channel;
    n[17] = 0x42;
    return n;
}

inline sim::net_bytes bytes_of(const rp::wireless_sarn_grip_net_cfg& c) {
    const auto b = korva::protocol::wsg_pairing::net_cfg_bytes(c);
    sim::net_bytes n;
    std::copy(b.begin(), b.end(), n.begin());
    return n;
}

inline rp::pairing_timeouts short_timeouts() {
    rp::pairing_timeouts t;
    t.port_open_timeout_ms = 1000;
    t.port_retry_interval_ms = 20;
    // A sanitized simulator on a loaded machine can take longer than a real device.
    t.reply_timeout_ms = 1000;
    t.reboot_timeout_ms = 500;
    t.reboot_settle_ms = 100;
    t.reenumeration_timeout_ms = 2000;
    t.scan_poll_interval_ms = 100;
    t.scan_timeout_ms = 1500;
    t.radio_write_timeout_ms = 1000;
    t.transceiver_write_timeout_ms = 500;
    t.restore_timeout_ms = 800;
    return t;
}

}  // namespace korva::test::pairing_sims
