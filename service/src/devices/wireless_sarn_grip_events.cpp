#include "devices/wireless_sarn_grip.hpp"

namespace korva::devices {

void wireless_sarn_grip::publish_sleep_locked() {}

void wireless_sarn_grip::publish_battery_locked(bool, int) {}

}  // namespace korva::devices
