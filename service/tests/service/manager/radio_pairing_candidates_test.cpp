#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "service/manager/detection_manager.hpp"
#include "support/fake_usb_tree.hpp"

namespace {

using korva::test::fake_usb_tree;

// Ports are told apart by the product description of their USB device.
TEST(RadioPairingCandidates, PortsByTheirUsbProduct) {
    fake_usb_tree tree;
    const auto usb_device = [&](const std::string& name, const std::string& tty,
                                const char* product) {
        const std::string dir = std::string("sys/devices/pci0/usb3/") + name;
        tree.attributes(dir, "3\n", "2\n");
        if (product) tree.file(dir + "/product", product);
        tree.tty(tty, dir + "/" + name + ":1.0");
        tree.file("dev/" + tty, "");
    };
    usb_device("3-2", "ttyACM2", "Korva Handle\n");
    usb_device("3-3", "ttyACM1", "Korva USB Transceiver\n");
    usb_device("3-4", "ttyACM3", "Korva USB Transceiver\n");
    usb_device("3-5", "ttyUSB0", "Some Adapter\n");
    usb_device("3-6", "ttyUSB1", nullptr);
    tree.file("dev/ttyACM0", "");  // the default tree's tty, no product

    boost::asio::io_context io;
    korva::service::detection_manager dm(io, tree.dev);
    dm.set_sys_root(tree.sys);
    const auto c = dm.radio_pairing_candidates();
    EXPECT_EQ(c.transceivers, (std::vector<std::string>{tree.dev + "/ttyACM1", tree.dev + "/ttyACM3"}));
    EXPECT_EQ(c.handles, (std::vector<std::string>{tree.dev + "/ttyACM2"}));
}

}  // namespace
