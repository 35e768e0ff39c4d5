#include "firmware/firmware_management/serial_hand_back.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "framework/log.hpp"
#include "service/service_management.hpp"

namespace device_manager::firmware::firmware_management {

namespace {

struct Holders {
    // Held across the switch, so that an update's "off" and the last one's
    // "on" reach the service in the order the updates asked.
    framework::AsyncMutex switching;
    std::mutex mutex;
    int count = 0;
    // The ports are off and no update holds them.
    bool owed = false;
};

Holders& holders() {
    static Holders h;
    return h;
}

void hand_back_log(framework::LogLevel level, const std::string& message) {
    framework::log_write(level, "device_manager::firmware::firmware_management", message);
}

// One holder less; true when it was the last.
bool let_go() {
    auto& h = holders();
    std::lock_guard lock(h.mutex);
    if (h.count == 0 || --h.count > 0) return false;
    h.owed = true;
    return true;
}

framework::Task<void> hand_back() {
    auto& h = holders();
    auto locking = h.switching.lock();
    auto guard = co_await std::move(locking);
    {
        std::lock_guard lock(h.mutex);
        if (!h.owed || h.count > 0) co_return;
    }
    auto switching = service::service_management::set_com_ports_available(true);
    const auto on = co_await std::move(switching);
    if (!on) {
        hand_back_log(framework::LogLevel::Error, "Failed to give the serial ports back to the service: " + on.error() +
                                            "; they are given back when the service is back");
        co_return;
    }
    std::lock_guard lock(h.mutex);
    h.owed = false;
}

}  // namespace

SerialPortsHeld::SerialPortsHeld(SerialPortsHeld&& other) noexcept
    : _executor(other._executor), _held(std::exchange(other._held, false)) {}

SerialPortsHeld::~SerialPortsHeld() {
    if (!_held || !let_go()) return;
    boost::asio::co_spawn(_executor, hand_back(), boost::asio::detached);
}

framework::Task<void> SerialPortsHeld::give_back() {
    if (!std::exchange(_held, false) || !let_go()) co_return;
    auto giving = hand_back();
    co_await std::move(giving);
}

framework::Task<Expected<SerialPortsHeld>> take_serial_ports() {
    auto& h = holders();
    auto locking = h.switching.lock();
    auto guard = co_await std::move(locking);
    auto switching = service::service_management::set_com_ports_available(false);
    const auto off = co_await std::move(switching);
    if (!off) co_return Expected<SerialPortsHeld>::failure(off.error());
    {
        std::lock_guard lock(h.mutex);
        ++h.count;
        h.owed = false;
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    Expected<SerialPortsHeld> held(SerialPortsHeld{executor});
    co_return held;
}

framework::Task<void> retry_serial_hand_back() {
    auto giving = hand_back();
    co_await std::move(giving);
}

}  // namespace device_manager::firmware::firmware_management
