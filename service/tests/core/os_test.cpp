#include "core/os.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_usb_tree.hpp"

namespace {

namespace fs = std::filesystem;
using korva::test::fake_usb_tree;
using korva::core::os::usb_io_port_reset;
using korva::core::os::usb_reset_failed;

// What the reset request answers on a character device that is not usbfs;
// kernels and sandboxes differ, so it is asked rather than assumed.
int reset_errno_on_dev_null() {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const int result = ::ioctl(fd, USBDEVFS_RESET);
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

struct usb_case {
    const char* label;
    void (*setup)(fake_usb_tree&);
    const char* tty_name;
    int expected_errno;  // reset_request: whatever the request gives on /dev/null
};

constexpr int reset_request = -1;

void nothing(fake_usb_tree&) {}

// `levels` plain directories below the device; the tty hangs off the lowest.
void tty_levels_below_device(fake_usb_tree& tree, int levels) {
    fs::path directory = fake_usb_tree::device;
    for (int i = 1; i <= levels; ++i) directory /= "l" + std::to_string(i);
    tree.tty("ttyUSB0", directory);
}

class UsbPortReset : public ::testing::TestWithParam<usb_case> {};

TEST_P(UsbPortReset, FailsWithTheCauseInErrno) {
    const auto& c = GetParam();
    fake_usb_tree tree;
    c.setup(tree);
    const int expected = c.expected_errno == reset_request ? reset_errno_on_dev_null()
                                                           : c.expected_errno;
    ASSERT_NE(expected, 0) << "the reset request succeeded on /dev/null";

    errno = 0;
    EXPECT_EQ(usb_io_port_reset(c.tty_name, tree.roots()), usb_reset_failed);
    EXPECT_EQ(errno, expected) << "got " << std::strerror(errno) << ", wanted "
                               << std::strerror(expected);
}

INSTANTIATE_TEST_SUITE_P(
    FakeSysfs, UsbPortReset,
    ::testing::Values(
        // Reaching the request shows the node "003/012" was found.
        usb_case{"bare_name_reaches_the_reset_request", nothing, "ttyACM0", reset_request},
        usb_case{"dev_prefix_is_dropped", nothing, "/dev/ttyACM0", reset_request},
        usb_case{"link_straight_to_the_device",
                 [](fake_usb_tree& t) { t.tty("ttyUSB0", fake_usb_tree::device); }, "ttyUSB0",
                 reset_request},
        usb_case{"device_nine_levels_up", [](fake_usb_tree& t) { tty_levels_below_device(t, 9); },
                 "ttyUSB0", reset_request},
        usb_case{"device_ten_levels_up",
                 [](fake_usb_tree& t) { tty_levels_below_device(t, 10); }, "ttyUSB0", ENOENT},
        usb_case{"null_name", nothing, nullptr, EINVAL},
        usb_case{"empty_name", nothing, "", EINVAL},
        usb_case{"dev_prefix_alone", nothing, "/dev/", EINVAL},
        usb_case{"other_directory_prefix", nothing, "/tmp/ttyACM0", EINVAL},
        // Would otherwise resolve to the adapter through sys/class/tty/..
        usb_case{"parent_reference", nothing, "../tty/ttyACM0", EINVAL},
        usb_case{"unknown_tty", nothing, "ttyS9", ENOENT},
        usb_case{"built_in_serial_port",
                 [](fake_usb_tree& t) { t.tty("ttyS0", "sys/devices/platform/serial8250/tty"); },
                 "ttyS0", ENOENT},
        // The root hub has the attributes and a node, yet is passed over.
        usb_case{"root_hub_is_never_the_device",
                 [](fake_usb_tree& t) {
                     fs::remove(t.root / fake_usb_tree::device / "idVendor");
                 },
                 "ttyACM0", ENOENT},
        usb_case{"node_missing",
                 [](fake_usb_tree& t) { fs::remove(t.node_path("003/012")); }, "ttyACM0",
                 ENOENT},
        usb_case{"node_regular_file",
                 [](fake_usb_tree& t) {
                     fs::remove(t.node_path("003/012"));
                     t.file(t.node_path("003/012"), "");
                 },
                 "ttyACM0", ENOTTY},
        // Opening a directory for writing would give EISDIR.
        usb_case{"node_directory",
                 [](fake_usb_tree& t) {
                     fs::remove(t.node_path("003/012"));
                     fs::create_directory(t.node_path("003/012"));
                 },
                 "ttyACM0", ENOTTY},
        // A pseudo-terminal that was never unlocked refuses every open.
        usb_case{"node_cannot_be_opened",
                 [](fake_usb_tree& t) {
                     const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
                     ASSERT_GE(master, 0) << std::strerror(errno);
                     t.fds.push_back(master);
                     t.node("003/012", ::ptsname(master));
                 },
                 "ttyACM0", EIO},
        usb_case{"busnum_not_a_number",
                 [](fake_usb_tree& t) {
                     t.file(fs::path(fake_usb_tree::device) / "busnum", "bus3\n");
                 },
                 "ttyACM0", EINVAL},
        usb_case{"busnum_empty",
                 [](fake_usb_tree& t) { t.file(fs::path(fake_usb_tree::device) / "busnum", ""); },
                 "ttyACM0", EINVAL},
        usb_case{"busnum_unreadable",
                 [](fake_usb_tree& t) {
                     const fs::path busnum = t.root / fake_usb_tree::device / "busnum";
                     fs::remove(busnum);
                     fs::create_directory(busnum);
                 },
                 "ttyACM0", EISDIR},
        usb_case{"devnum_out_of_range",
                 [](fake_usb_tree& t) {
                     t.file(fs::path(fake_usb_tree::device) / "devnum", "99999999999\n");
                 },
                 "ttyACM0", ERANGE}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(UsbPortReset, OverlongNameIsRefused) {
    fake_usb_tree tree;
    const std::string name(5000, 'a');
    errno = 0;
    EXPECT_EQ(usb_io_port_reset(name.c_str(), tree.roots()), usb_reset_failed);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

struct flush_case {
    const char* label;
    int (*open)(std::vector<int>& keep);  // the descriptor to flush
    bool flushed;
};

int pty_end(std::vector<int>& keep, bool master) {
    int m = -1;
    int s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return -1;
    keep.push_back(m);
    keep.push_back(s);
    return master ? m : s;
}

int pipe_end(std::vector<int>& keep, int end) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    keep.push_back(fds[0]);
    keep.push_back(fds[1]);
    return fds[end];
}

class FlushSerialIo : public ::testing::TestWithParam<flush_case> {};

TEST_P(FlushSerialIo, SucceedsOnlyOnTerminals) {
    std::vector<int> keep;
    const int fd = GetParam().open(keep);
    EXPECT_EQ(korva::core::os::flush_serial_io(fd), GetParam().flushed);
    for (int k : keep) ::close(k);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, FlushSerialIo,
    ::testing::Values(
        flush_case{"pty_master", [](std::vector<int>& k) { return pty_end(k, true); }, true},
        flush_case{"pty_slave", [](std::vector<int>& k) { return pty_end(k, false); }, true},
        flush_case{"pipe_read_end", [](std::vector<int>& k) { return pipe_end(k, 0); }, false},
        flush_case{"pipe_write_end", [](std::vector<int>& k) { return pipe_end(k, 1); }, false},
        flush_case{"dev_null",
                   [](std::vector<int>& k) {
                       const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                       k.push_back(fd);
                       return fd;
                   },
                   false},
        flush_case{"closed", [](std::vector<int>&) { return -1; }, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FlushSerialIo, DiscardsInputWaitingOnThePort) {
    termios raw{};
    ::cfmakeraw(&raw);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0) << std::strerror(errno);

    ASSERT_EQ(::write(master, "x", 1), 1);
    pollfd waiting{slave, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10000), 1) << "the byte never reached the port";

    EXPECT_TRUE(korva::core::os::flush_serial_io(slave));
    pollfd after{slave, POLLIN, 0};
    EXPECT_EQ(::poll(&after, 1, 0), 0);
    ::close(slave);
    ::close(master);
}

}  // namespace

namespace {

using korva::core::os::usb_product_of_port;

TEST(UsbProductOfPort, ReadsTheProductOfTheUsbDeviceBehindTheTty) {
    fake_usb_tree tree;
    tree.file(std::string(fake_usb_tree::device) + "/product", "Korva USB Transceiver\n");
    for (const char* port : {"/dev/ttyACM0", "ttyACM0", "/tmp/sim-ports/ttyACM0"})
        EXPECT_EQ(usb_product_of_port(port, tree.roots()), "Korva USB Transceiver") << port;
    // A tty without a USB device (a pseudo-terminal) or unknown to sysfs: none.
    tree.tty("ttyS0", "sys/devices/platform/serial8250");
    for (const char* port : {"/dev/ttyS0", "/dev/pts/3", "/dev/ttyACM9", "/dev/..", "", "/dev/"})
        EXPECT_EQ(usb_product_of_port(port, tree.roots()), "") << port;
}

TEST(UsbProductOfPort, DeviceWithoutAProductAttributeHasNoDescription) {
    fake_usb_tree tree;
    EXPECT_EQ(usb_product_of_port("/dev/ttyACM0", tree.roots()), "");
}

}  // namespace
