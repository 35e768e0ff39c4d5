#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/os.hpp"

namespace korva::test {

namespace fs = std::filesystem;

// A sysfs and /dev under a temporary directory, by default holding one USB
// serial adapter on bus 3 as device 12 behind the tty "ttyACM0":
//   sys/class/tty/ttyACM0/device -> sys/devices/pci0/usb3/3-1/3-1:1.0
//   sys/devices/pci0/usb3        root hub, bus 3 device 1, with the four attributes
//   sys/devices/pci0/usb3/3-1    the device, busnum "  3\n", devnum "12\n"
//   dev/bus/usb/003/012 and dev/bus/usb/003/001 -> /dev/null
class fake_usb_tree {
public:
    static constexpr const char* root_hub = "sys/devices/pci0/usb3";
    static constexpr const char* device = "sys/devices/pci0/usb3/3-1";

    fake_usb_tree() {
        std::string pattern = (fs::temp_directory_path() / "korva-usb-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw fs::filesystem_error("mkdtemp", {}, {});
        root = pattern;
        sys = (root / "sys").string();
        dev = (root / "dev").string();

        attributes(root_hub, "3\n", "1\n");
        attributes(device, "  3\n", "12\n");
        tty("ttyACM0", std::string(device) + "/3-1:1.0");
        node("003/001", "/dev/null");
        node("003/012", "/dev/null");
    }
    ~fake_usb_tree() {
        for (int fd : fds) ::close(fd);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fake_usb_tree(const fake_usb_tree&) = delete;
    fake_usb_tree& operator=(const fake_usb_tree&) = delete;

    korva::core::os::usb_roots roots() const { return {sys, dev}; }

    // `path` is relative to the root, or absolute inside the tree.
    void file(const fs::path& path, const std::string& text) {
        fs::create_directories((root / path).parent_path());
        std::ofstream(root / path) << text;
    }
    void attributes(const fs::path& directory, const std::string& busnum,
                    const std::string& devnum) {
        file(directory / "idVendor", "1234\n");
        file(directory / "idProduct", "5678\n");
        file(directory / "busnum", busnum);
        file(directory / "devnum", devnum);
    }
    void tty(const std::string& name, const fs::path& device_directory) {
        fs::create_directories(root / device_directory);
        const fs::path link = root / "sys/class/tty" / name / "device";
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(root / device_directory, link);
    }
    // Replaces the node bus/usb/<bus_dev> with a symbolic link to `target`.
    void node(const std::string& bus_dev, const fs::path& target) {
        const fs::path path = node_path(bus_dev);
        fs::create_directories(path.parent_path());
        fs::remove_all(path);
        fs::create_symlink(target, path);
    }
    fs::path node_path(const std::string& bus_dev) const {
        return root / "dev/bus/usb" / bus_dev;
    }

    fs::path root;
    std::string sys;
    std::string dev;
    std::vector<int> fds;  // closed with the tree
};

}  // namespace korva::test
