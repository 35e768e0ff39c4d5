#pragma once
// A fixture sysfs and /dev for grips and transceivers on USB: a tty under
// sys/class/tty links to its interface below a USB device directory with the
// device's ids and product string (device n of bus 1 at port path 1-n, as
// the bus's device list has it); dev/<tty> is a link that can be pointed at
// a pty.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "serial_port/listing.hpp"
#include "support/temp_dir.hpp"

namespace hub_test {

class GripTree {
public:
    static constexpr const char* handle = "Korva Handle";
    static constexpr const char* transceiver = "Korva USB Transceiver";

    GripTree() {
        std::filesystem::create_directories(sys() / "class/tty");
        std::filesystem::create_directories(dev());
    }

    std::filesystem::path sys() const { return _dir.path() / "sys"; }
    std::filesystem::path dev() const { return _dir.path() / "dev"; }
    serial_port::ListOptions roots() const { return {sys().string(), dev().string()}; }

    // A USB serial device behind the tty `name` (ttyACM0); `product` absent:
    // the device reports none.
    void add(const std::string& name, std::optional<std::string> product = handle, const std::string& vid = "2fe3",
             const std::string& pid = "0100") {
        const auto usb = sys() / "devices/pci0000:00/usb1" / ("1-" + std::to_string(++_devices));
        const auto interface = usb / (usb.filename().string() + ":1.0");
        std::filesystem::create_directories(interface);
        write(usb / "idVendor", vid + "\n");
        write(usb / "idProduct", pid + "\n");
        write(usb / "busnum", "1\n");
        write(usb / "devnum", std::to_string(_devices) + "\n");
        std::filesystem::create_directories(sys() / "bus/usb/devices");
        std::filesystem::create_directory_symlink(usb, sys() / "bus/usb/devices" / usb.filename());
        if (product) write(usb / "product", *product + "\n");
        const auto tty = sys() / "class/tty" / name;
        std::filesystem::create_directories(tty);
        std::filesystem::create_directory_symlink(interface, tty / "device");
    }
    // dev/<name> re-pointed at `target` in one step.
    void point(const std::string& name, const std::string& target) const {
        const auto link = dev() / name;
        const auto fresh = dev() / ("." + name + ".new");
        std::error_code ec;
        std::filesystem::remove(fresh, ec);
        std::filesystem::create_symlink(target, fresh);
        std::filesystem::rename(fresh, link);
    }
    std::string port(const std::string& name) const { return (dev() / name).string(); }

private:
    static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

    TempDir _dir;
    int _devices = 0;
};

}  // namespace hub_test
