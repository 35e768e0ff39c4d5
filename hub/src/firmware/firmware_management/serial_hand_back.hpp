#pragma once

// The device service's serial-port access while firmware updates run: an arm
// update and a grip update may run at once, and the ports go back to the
// service only when the last update running has ended, whatever its outcome,
// never while another update still needs its port (a grip rebooting into its
// boot loader would be taken by the service). A hand-back the service could
// not take (it was stopped meanwhile) is owed, and tried again when the
// service is back.

#include <boost/asio/any_io_executor.hpp>

#include "framework/runtime.hpp"
#include "framework/expected.hpp"

namespace device_manager::firmware::firmware_management {

// One update's hold on the ports. Its end gives them back when it was the
// last: awaited through give_back(), or, when an update leaves without it
// (a failure thrown on the way), on a task of its own from the destructor.
class SerialPortsHeld {
public:
    explicit SerialPortsHeld(boost::asio::any_io_executor executor) : _executor(std::move(executor)) {}
    SerialPortsHeld(SerialPortsHeld&& other) noexcept;
    SerialPortsHeld& operator=(SerialPortsHeld&&) = delete;
    ~SerialPortsHeld();

    framework::Task<void> give_back();

private:
    boost::asio::any_io_executor _executor;
    bool _held = true;
};

// Takes the service off the serial ports for one update; on failure the
// update holds nothing.
framework::Task<Expected<SerialPortsHeld>> take_serial_ports();
// The service is back: an owed hand-back is tried again.
framework::Task<void> retry_serial_hand_back();

}  // namespace device_manager::firmware::firmware_management
