#pragma once

// The grips cabled straight to the computer, told from the radio
// transceiver, which has the same USB ids, by their USB product string.

#include <string>
#include <vector>

#include "serial_port/listing.hpp"

namespace device_manager::firmware::usb_filter {

inline constexpr std::uint16_t grip_vendor_id = 0x2FE3;
inline constexpr std::uint16_t grip_product_id = 0x0100;
inline constexpr const char* grip_product = "Korva Handle";

// The names of the cabled grips' ports, in the listing's order.
std::vector<std::string> vaverode_direct_ports(const std::vector<serial_port::PortInfo>& ports);

// The system's roots, or those KORVA_SYS_ROOT and KORVA_DEV_ROOT name, so that
// a fixture tree can stand in for /sys and /dev.
serial_port::ListOptions port_roots();

// The cabled grips' ports on the machine; none, with a warning, when the
// ports cannot be listed.
std::vector<std::string> list_vaverode_direct_ports(const serial_port::ListOptions& roots = port_roots());

// "check_vaverode_direct_usb": whether a cabled grip is there.
bool check_vaverode_direct_usb();

}  // namespace device_manager::firmware::usb_filter
