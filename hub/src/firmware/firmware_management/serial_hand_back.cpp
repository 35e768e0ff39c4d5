#include "firmware/firmware_management/serial_hand_back.hpp"

#include "framework/log.hpp"
#include "service/service_management.hpp"

namespace device_manager::firmware::firmware_management {

namespace {

struct Holders {
    // Held across the switch too, so that an update's "off" and the last
    // one's "on" reach the service in the order the updates asked.
    framework::AsyncMutex mutex;
    int count = 0;
};

Holders& holders() {
    static Holders h;
    return h;
}

}  // namespace

framework::Task<framework::Done> take_serial_ports() {
    auto locking = holders().mutex.lock();
    auto guard = co_await std::move(locking);
    auto switching = service::service_management::set_com_ports_available(false);
    auto off = co_await std::move(switching);
    if (off) ++holders().count;
    co_return off;
}

framework::Task<void> give_back_serial_ports() {
    auto locking = holders().mutex.lock();
    auto guard = co_await std::move(locking);
    if (holders().count == 0 || --holders().count > 0) co_return;
    auto switching = service::service_management::set_com_ports_available(true);
    const auto on = co_await std::move(switching);
    if (!on)
        framework::log_write(framework::LogLevel::Error, "device_manager::firmware::firmware_management",
                             "Failed to give the serial ports back to the service: " + on.error());
}

}  // namespace device_manager::firmware::firmware_management
