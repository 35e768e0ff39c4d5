// Which ports are cabled grips: the filter over port records, and the
// listing over fixture sysfs and device trees, the roots from the
// environment as the program takes them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "firmware/usb_filter.hpp"
#include "support/grip_tree.hpp"
#include "support/log_file.hpp"

namespace {

namespace uf = device_manager::firmware::usb_filter;
using serial_port::PortInfo;
using serial_port::PortType;

PortInfo usb(std::string name, std::optional<std::string> product, std::uint16_t vid = 0x2FE3,
             std::uint16_t pid = 0x0100) {
    serial_port::UsbPortInfo u;
    u.vid = vid;
    u.pid = pid;
    u.product = std::move(product);
    return {std::move(name), PortType::Usb, u};
}

TEST(GripDirectPorts, KeepsOnlyCabledGrips) {
    const struct {
        const char* name;
        PortInfo port;
        bool kept;
    } cases[] = {
        {"a cabled grip", usb("/dev/ttyACM0", "Korva Handle"), true},
        {"another number", usb("/dev/ttyACM1", "Korva Handle"), true},
        {"the transceiver", usb("/dev/ttyACM0", "Korva USB Transceiver"), false},
        {"no product string", usb("/dev/ttyACM0", std::nullopt), false},
        {"lower case", usb("/dev/ttyACM0", "korva handle"), false},
        {"a trailing blank", usb("/dev/ttyACM0", "Korva Handle "), false},
        {"product 0x0101", usb("/dev/ttyACM0", "Korva Handle", 0x2FE3, 0x0101), false},
        {"another vendor", usb("/dev/ttyACM0", "Korva Handle", 0x2FE4), false},
        {"a call-in device", usb("/dev/tty.usbmodem1", "Korva Handle"), false},
        {"exactly the prefix", usb("/dev/tty.", "Korva Handle"), false},
        {"shorter than the prefix", usb("/dev/tty", "Korva Handle"), true},
        {"not USB", {"/dev/ttyS0", PortType::Pci, std::nullopt}, false},
        {"USB without attributes", {"/dev/ttyACM0", PortType::Usb, std::nullopt}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto kept = uf::vaverode_direct_ports({c.port});
        EXPECT_EQ(kept, c.kept ? std::vector<std::string>{c.port.port_name} : std::vector<std::string>{});
    }
    // In the listing's order, duplicates and all.
    EXPECT_EQ(uf::vaverode_direct_ports({usb("/dev/ttyACM3", "Korva Handle"), usb("/dev/ttyACM1", "Korva USB Transceiver"),
                                         usb("/dev/ttyACM2", "Korva Handle"), usb("/dev/ttyACM2", "Korva Handle")}),
              (std::vector<std::string>{"/dev/ttyACM3", "/dev/ttyACM2", "/dev/ttyACM2"}));
}

// KORVA_SYS_ROOT and KORVA_DEV_ROOT for the test's life.
class Roots {
public:
    explicit Roots(const hub_test::GripTree& tree) {
        ::setenv("KORVA_SYS_ROOT", tree.sys().c_str(), 1);
        ::setenv("KORVA_DEV_ROOT", tree.dev().c_str(), 1);
    }
    ~Roots() {
        ::unsetenv("KORVA_SYS_ROOT");
        ::unsetenv("KORVA_DEV_ROOT");
    }
};

TEST(GripDirectPorts, ListsTheMachinesPortsUnderTheRoots) {
    EXPECT_EQ(uf::port_roots().sysfs_root, "/sys");
    EXPECT_EQ(uf::port_roots().device_root, "/dev");

    hub_test::GripTree tree;
    Roots roots(tree);
    EXPECT_FALSE(uf::check_vaverode_direct_usb());  // no ports at all
    tree.add("ttyACM0", hub_test::GripTree::transceiver);
    EXPECT_FALSE(uf::check_vaverode_direct_usb());
    tree.add("ttyACM2", hub_test::GripTree::handle);
    tree.add("ttyACM10", hub_test::GripTree::handle);
    tree.add("ttyACM1", "Korva Handle ");
    tree.add("ttyACM3", std::nullopt);
    tree.add("ttyACM4", hub_test::GripTree::handle, "2fe3", "0101");
    EXPECT_TRUE(uf::check_vaverode_direct_usb());
    EXPECT_EQ(uf::list_vaverode_direct_ports(), (std::vector<std::string>{tree.port("ttyACM2"), tree.port("ttyACM10")}));
}

TEST(GripDirectPorts, AFailingListingIsNoGripWithAWarning) {
    hub_test::LogFile log;
    hub_test::GripTree tree;
    serial_port::ListOptions nowhere{(tree.sys() / "absent").string(), tree.dev().string()};
    EXPECT_TRUE(uf::list_vaverode_direct_ports(nowhere).empty());
    EXPECT_TRUE(log.has("warning [device_manager::firmware::usb_filter] Failed to list serial ports: "));
}

}  // namespace
