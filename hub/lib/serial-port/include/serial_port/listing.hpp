#pragma once

// The system's serial ports as sysfs shows them, with what their USB devices
// report about themselves. Both roots are options, so that a fixture tree can
// stand in for /sys and /dev.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serial_port/serial_port.hpp"

namespace serial_port {

enum class PortType { Usb, Pci, Bluetooth, Unknown };

// Where a USB device sits: its bus and its port path, the name of its sysfs
// directory ("3-1.2").
struct UsbLocation {
    std::uint32_t bus = 0;
    std::string port_path;
    bool operator==(const UsbLocation&) const = default;
};

struct UsbPortInfo {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    // As the device reports them, blanks kept; absent when it reports none.
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<UsbLocation> location;
};

struct PortInfo {
    std::string port_name;  // under the device root
    PortType type = PortType::Unknown;
    std::optional<UsbPortInfo> usb;  // for type Usb
};

struct ListOptions {
    std::string sysfs_root = "/sys";
    std::string device_root = "/dev";
};

// Every tty with a device behind it, in the natural order of the names
// (ttyACM2 before ttyACM10), so that the order is the same on every run.
// Fails only when the tty class directory cannot be read.
Result<std::vector<PortInfo>> available_ports(const ListOptions& options = {});

// The USB location of the device behind a tty ("ttyACM0" or a path whose
// file name is one), if it is a USB device.
std::optional<UsbLocation> usb_location(const std::string& tty, const ListOptions& options = {});

// a < b in natural order: runs of digits compare as numbers.
bool natural_less(std::string_view a, std::string_view b) noexcept;

}  // namespace serial_port
