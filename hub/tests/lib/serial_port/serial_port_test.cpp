// Opening real ttys: pseudo-terminals stand in for the devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "serial_port/serial_port.hpp"
#include "sim/pty_pair.hpp"

namespace {

using namespace serial_port;
using namespace std::chrono_literals;

speed_t speed_of(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    ::tcgetattr(fd, &t);
    ::close(fd);
    return ::cfgetospeed(&t);
}

TEST(SerialPortOpen, SetsTheBaudRateRawAndEightNOne) {
    korva::sim::pty_pair pty;
    const std::pair<std::uint32_t, speed_t> cases[] = {{134, B134}, {1000000, B1000000}, {115200, B115200}};
    for (const auto& [baud, code] : cases) {
        auto port = open({pty.slave_path(), baud, 50ms});
        ASSERT_TRUE(port) << port.error().message;
        EXPECT_EQ((*port)->baud_rate().value(), baud);
        EXPECT_EQ((*port)->data_bits().value(), DataBits::Eight);
        EXPECT_EQ((*port)->parity().value(), Parity::None);
        EXPECT_EQ((*port)->stop_bits().value(), StopBits::One);
        EXPECT_EQ((*port)->flow_control().value(), FlowControl::None);
        EXPECT_EQ((*port)->name(), pty.slave_path());
        port = unexpected(Error{});  // closed
        // The setting stays with the tty, where another opener reads it.
        EXPECT_EQ(speed_of(pty.slave_path()), code) << baud;
    }
    auto odd = open({pty.slave_path(), 12345, 50ms});
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().kind, ErrorKind::InvalidInput);
}

TEST(SerialPortOpen, IsExclusiveUntilClosed) {
    korva::sim::pty_pair pty;
    auto first = open({pty.slave_path(), 9600, 50ms});
    ASSERT_TRUE(first);
    // Root passes TIOCEXCL; the lock still holds.
    auto second = open({pty.slave_path(), 9600, 50ms});
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("in use"), std::string::npos) << second.error().message;
    first = unexpected(Error{});
    auto third = open({pty.slave_path(), 9600, 50ms});
    EXPECT_TRUE(third) << third.error().message;
}

TEST(SerialPortOpen, PathsThatAreNoPortFail) {
    const auto dir = std::filesystem::temp_directory_path() / ("korva-serial-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "plain") << "x";
    for (const auto& path : {dir.string(), (dir / "plain").string(), (dir / "missing").string(), std::string()}) {
        auto port = open({path, 9600, 50ms});
        EXPECT_FALSE(port) << path;
    }
    EXPECT_EQ(open({(dir / "missing").string(), 9600, 50ms}).error().kind, ErrorKind::NoDevice);
    std::filesystem::remove_all(dir);
}

TEST(SerialPortIo, ReadsWritesAndTimesOut) {
    korva::sim::pty_pair pty;
    auto port = open({pty.slave_path(), 1000000, 20ms});
    ASSERT_TRUE(port);
    SerialPort& p = **port;
    std::uint8_t b[4] = {};
    auto quiet = p.read(b);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().kind, ErrorKind::TimedOut);

    ASSERT_EQ(::write(pty.master_fd(), "abc", 3), 3);
    ASSERT_TRUE(p.set_timeout(30s));
    // The bytes are there once the first read returns; then they are counted.
    ASSERT_TRUE(p.read_exact(std::span(b, 1)));
    EXPECT_EQ(b[0], 'a');
    EXPECT_EQ(p.bytes_to_read().value(), 2u);
    ASSERT_TRUE(p.read_exact(std::span(b, 2)));
    EXPECT_EQ(b[1], 'c');

    const std::uint8_t out[] = {'x', 'y'};
    ASSERT_TRUE(p.write_all(out));
    ASSERT_TRUE(p.flush());
    char got[2] = {};
    for (std::size_t n = 0; n < 2;) {
        pollfd ready{pty.master_fd(), POLLIN, 0};
        ASSERT_GT(::poll(&ready, 1, 30000), 0) << "waiting for the written bytes at the master";
        const ssize_t r = ::read(pty.master_fd(), got + n, 2 - n);
        if (r > 0) n += static_cast<std::size_t>(r);
    }
    EXPECT_EQ(std::string(got, 2), "xy");
    EXPECT_TRUE(p.try_clone());

    // A hung-up tty reads as its end (or as an error): no exact read passes.
    pty.hang_up();
    EXPECT_FALSE(p.read_exact(std::span(b, 1)));
}

}  // namespace
