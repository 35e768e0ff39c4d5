#pragma once

// The device service's serial-port access while firmware updates run: an arm
// update and a grip update may run at once, and the ports go back to the
// service only when the last update running has ended, whatever its outcome,
// never while another update still needs its port (a grip rebooting into its
// boot loader would be taken by the service).

#include "framework/runtime.hpp"
#include "framework/store.hpp"

namespace device_manager::firmware::firmware_management {

// Takes the service off the serial ports for one update. On failure the
// update does not count as running and must not give them back.
framework::Task<framework::Done> take_serial_ports();
// The update that took them has ended: the last one to end gives them back.
framework::Task<void> give_back_serial_ports();

}  // namespace device_manager::firmware::firmware_management
