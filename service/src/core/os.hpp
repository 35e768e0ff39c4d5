#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Linux helpers for serial ports. They never log: failure comes back through
// the result and errno, and the callers decide what to say.
namespace korva::core::os {

// Discards the unread input and the untransmitted output of an open terminal.
bool flush_serial_io(int fd) noexcept;

// Results of `usb_io_port_reset`.
inline constexpr std::int32_t usb_reset_done = 0;
inline constexpr std::int32_t usb_reset_unsupported = 1;  // never on Linux
inline constexpr std::int32_t usb_reset_failed = 2;

// Where sysfs and the device nodes are mounted; tests point them at a fake tree.
struct usb_roots {
    std::string_view sys = "/sys";
    std::string_view dev = "/dev";
};

// Resets, through usbfs, the USB device that carries the serial port
// `tty_name` ("ttyACM0" or "/dev/ttyACM0"). Synchronous. On failure errno
// holds the cause.
std::int32_t usb_io_port_reset(const char* tty_name, const usb_roots& roots = {}) noexcept;

// The product description ("product" attribute) of the USB device that
// carries the serial port, looked up by the port's file name as sysfs names
// its tty; empty when it has none (a pseudo-terminal) or it cannot be read.
std::string usb_product_of_port(std::string_view port, const usb_roots& roots = {});

}  // namespace korva::core::os
