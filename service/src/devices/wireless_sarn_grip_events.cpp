// The power events of the wireless grip, queued on the event bus from under
// the state mutex; they are dispatched later on the main loop.

#include "devices/wireless_sarn_grip.hpp"
#include "service/events/event_system.hpp"
#include "service/events/power_events.hpp"

namespace korva::devices {

void wireless_sarn_grip::publish_sleep_locked() {
    namespace ev = service::events;
    ev::publish_event(
        ev::event<ev::device_sleep_event_data>({}, {device_family::sarn_grip, _state.device_id}),
        __func__, __FILE__, __LINE__);
}

void wireless_sarn_grip::publish_battery_locked(bool critical, int threshold) {
    namespace ev = service::events;
    if (critical) {
        ev::publish_event(ev::event<ev::device_battery_critical_event_data>(
                              {}, {device_family::sarn_grip, _state.device_id,
                                   _state.battery_level, _state.battery_voltage, threshold}),
                          __func__, __FILE__, __LINE__);
    } else {
        ev::publish_event(ev::event<ev::device_battery_low_event_data>(
                              {}, {device_family::sarn_grip, _state.device_id,
                                   _state.battery_level, _state.battery_voltage, threshold}),
                          __func__, __FILE__, __LINE__);
    }
}

}  // namespace korva::devices
