#include "service/radio_pairing/hardware_backend.hpp"

#include "devices/wireless_sarn_grip.hpp"
#include "service/manager/detection_manager.hpp"
#include "service/manager/devices_manager.hpp"

namespace korva::service::radio_pairing {

radio_pairing_ports hardware_backend::candidates() const {
    return _detection.radio_pairing_candidates();
}

bool hardware_backend::release_port(const std::string& port) {
    return _devices.release_wireless_sarn_grip_port(port);
}

bool hardware_backend::removal_pending(const std::string& port) const {
    return _devices.removal_pending(port);
}

std::shared_ptr<rp::pairing_sequencer> hardware_backend::create_sequencer(
    const std::string& transceiver_port, const std::string& handle_port, std::uint64_t seed) {
    const detection_manager* detection = &_detection;
    return _devices.create_radio_pairing(
        transceiver_port, handle_port,
        [detection](const std::string& port) { return detection->port_present(port); }, seed);
}

std::optional<std::string> hardware_backend::ready_grip(
    const std::string& port, const std::optional<std::string>& expected_id) const {
    for (const auto& grip : _devices.wireless_sarn_grips(true)) {
        if (grip->port_name() != port) continue;
        auto id = grip->device_id();
        if (!expected_id || id == *expected_id) return id;
    }
    return std::nullopt;
}

std::unique_ptr<radio_pairing_backend> make_hardware_backend(const detection_manager& detection,
                                                             devices_manager& devices) {
    return std::make_unique<hardware_backend>(detection, devices);
}

}  // namespace korva::service::radio_pairing
