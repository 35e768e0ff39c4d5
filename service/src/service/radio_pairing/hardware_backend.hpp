#pragma once

// The radio pairing job engine's view of the real hardware: candidates and
// port presence from detection, releases, removals, sequencers and ready
// grips from the device manager.

#include <memory>

#include "service/radio_pairing/radio_pairing_manager.hpp"

namespace korva::service {
class detection_manager;
class devices_manager;
}  // namespace korva::service

namespace korva::service::radio_pairing {

class hardware_backend final : public radio_pairing_backend {
public:
    hardware_backend(const detection_manager& detection, devices_manager& devices)
        : _detection(detection), _devices(devices) {}

    radio_pairing_ports candidates() const override;
    bool release_port(const std::string& port) override;
    bool removal_pending(const std::string& port) const override;
    std::shared_ptr<rp::pairing_sequencer> create_sequencer(const std::string& transceiver_port,
                                                            const std::string& handle_port,
                                                            std::uint64_t seed) override;
    std::optional<std::string> ready_grip(
        const std::string& port, const std::optional<std::string>& expected_id) const override;

private:
    const detection_manager& _detection;
    devices_manager& _devices;
};

std::unique_ptr<radio_pairing_backend> make_hardware_backend(const detection_manager& detection,
                                                             devices_manager& devices);

}  // namespace korva::service::radio_pairing
