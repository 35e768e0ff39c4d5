#include "service/modules/torvik_ux/pen_attached_service.hpp"

#include <memory>

#include "devices/sarn_grip.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/torvik_ux/pairing.hpp"

namespace korva::service::pen_attached {

namespace {

bool sensor_attached(devices::wireless_sarn_grip& grip) {
    const auto s = grip.get_state();
    return s.ready && s.awake && s.hall >= pairing_settings_defaults.hall_threshold_wsg.load();
}

bool sensor_attached(const devices::sarn_grip& grip) {
    const auto s = grip.get_state();
    return s.ready && s.hall >= pairing_settings_defaults.hall_threshold_sg.load();
}

}  // namespace

bool is_global_force_attached() { return pairing_settings_defaults.force_attached.load(); }

bool is_attached(const devices_manager& devices, const pairing::entry& pair) {
    if (is_global_force_attached() || pair.force_attached) return true;
    std::shared_ptr<devices::wireless_sarn_grip> wireless;
    if (devices.get_by_id(pair.grip_id, wireless)) return sensor_attached(*wireless);
    std::shared_ptr<devices::sarn_grip> wired;
    if (devices.get_by_id(pair.grip_id, wired)) return sensor_attached(*wired);
    return false;
}

bool is_attached(const devices_manager& devices, const pairing& pairing,
                 std::string_view torvik_id) {
    if (is_global_force_attached()) return true;
    // Asked every tick, so no allocation: ids fit a string's own storage. Not
    // thread_local: the tick's thread outlives every service, and a
    // destructor it still owes would keep a host from unloading the library.
    pairing::entry pair;
    if (pairing.get_for_torvik(torvik_id, pair)) return is_attached(devices, pair);
    if (pairing.any()) return false;
    for (const auto& grip : devices.wireless_sarn_grips(false))
        if (sensor_attached(*grip)) return true;
    for (const auto& grip : devices.sarn_grips(false))
        if (sensor_attached(*grip)) return true;
    return false;
}

}  // namespace korva::service::pen_attached
