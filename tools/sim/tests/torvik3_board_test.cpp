// The arm's round trip through its board's boot loader, as a host drives it:
// the port opened at 134 baud, then the boot loader started.
#include "sim/torvik3_board.hpp"

#include <atomic>
#include <filesystem>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Opens the port at this speed and lets go of it, as the hub's reboot request does.
bool open_at(const std::string& path, speed_t speed) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios t{};
    const bool ok = ::tcgetattr(fd, &t) == 0 && ::cfsetspeed(&t, speed) == 0 && ::tcsetattr(fd, TCSANOW, &t) == 0;
    ::close(fd);
    return ok;
}

TEST(Torvik3Board, LeavesAt134BaudAndComesBackOnceItsBootLoaderStarted) {
    std::atomic<bool> entered{false}, booted{false};
    korva::sim::torvik3::info before, after;
    after.fw_minor = 9;
    korva::sim::torvik3_board board(before, {[&] { entered = true; }, [&] { return booted.load(); }});
    board.set_next_info(after);
    const auto first = board.arm();
    EXPECT_EQ(std::filesystem::read_symlink(board.path()), first->path());

    ASSERT_TRUE(open_at(board.path(), B134));
    ASSERT_TRUE(board.wait_for_boot_loader(1, 30s));
    EXPECT_TRUE(entered);
    EXPECT_TRUE(board.in_boot_loader());
    EXPECT_EQ(board.returns(), 0u);

    booted = true;
    ASSERT_TRUE(board.wait_for_return(1, 30s));
    EXPECT_FALSE(board.in_boot_loader());
    const auto back = board.arm();
    EXPECT_NE(back, first);
    EXPECT_EQ(std::filesystem::read_symlink(board.path()), back->path());
    // Its wakeup answer carries the new firmware.
    const std::vector<std::uint8_t> wakeup{10};
    EXPECT_EQ(back->reply_to(wakeup), korva::sim::torvik3::device_info(after));
    EXPECT_EQ(first->reply_to(wakeup), korva::sim::torvik3::device_info(before));

    // A second round trip from the fresh line.
    booted = false;
    ASSERT_TRUE(open_at(board.path(), B134));
    ASSERT_TRUE(board.wait_for_boot_loader(2, 30s));
    EXPECT_EQ(board.exits(), 2u);
}

}  // namespace
