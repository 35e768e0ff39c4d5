#include "hid/io/uinput_scroll.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <linux/input.h>
#include <linux/uinput.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace uio = device_manager::hid::io;

// Writes every request down; the one numbered `fail_at` answers EIO.
class RecordedRequests final : public uio::UinputRequests {
public:
    std::vector<std::string> log;
    int fail_at = -1;
    uinput_setup seen{};

    int open(const std::string& path) override { return step("open " + path) ? 7 : -EIO; }
    int set_bit(int, unsigned long request, int bit) override {
        const char* name = request == UI_SET_EVBIT ? "UI_SET_EVBIT" : request == UI_SET_RELBIT ? "UI_SET_RELBIT"
                           : request == UI_SET_KEYBIT ? "UI_SET_KEYBIT" : "?";
        return step(std::string(name) + " " + std::to_string(bit)) ? 0 : -EIO;
    }
    int setup(int, const uinput_setup& s) override {
        seen = s;
        return step("UI_DEV_SETUP") ? 0 : -EIO;
    }
    int request(int, unsigned long request) override {
        return step(request == UI_DEV_CREATE ? "UI_DEV_CREATE" : request == UI_DEV_DESTROY ? "UI_DEV_DESTROY" : "?")
                   ? 0
                   : -EIO;
    }
    void close(int fd) override { log.push_back("close " + std::to_string(fd)); }
    void wait(std::chrono::milliseconds ms) override { log.push_back("wait " + std::to_string(ms.count())); }

private:
    bool step(std::string what) {
        const bool ok = static_cast<int>(log.size()) != fail_at;
        log.push_back(std::move(what));
        return ok;
    }
};

const std::vector<std::string> setup_steps = {
    "open /dev/uinput", "UI_SET_EVBIT 2",  "UI_SET_EVBIT 1", "UI_SET_RELBIT 0", "UI_SET_RELBIT 1",
    "UI_SET_RELBIT 8",  "UI_SET_RELBIT 6", "UI_SET_KEYBIT 272", "UI_DEV_SETUP", "UI_DEV_CREATE"};

TEST(UinputScroll, SetsTheDeviceUpInOrderAndDestroysItWhenItGoes) {
    auto requests = std::make_shared<RecordedRequests>();
    auto opened = uio::create_uinput_scroll("/dev/uinput", requests);
    ASSERT_TRUE(opened.device);
    auto want = setup_steps;
    want.push_back("wait 100");
    EXPECT_EQ(requests->log, want);
    EXPECT_EQ(requests->seen.id.bustype, 3);
    EXPECT_EQ(requests->seen.id.vendor, 0x1234);
    EXPECT_EQ(requests->seen.id.product, 0x5678);
    EXPECT_EQ(requests->seen.id.version, 1);
    char name[UINPUT_MAX_NAME_SIZE]{};
    std::strcpy(name, "Korva Virtual Scroll");
    EXPECT_EQ(std::memcmp(requests->seen.name, name, sizeof name), 0) << "80 bytes, zero-filled";
    opened.device.reset();
    EXPECT_EQ(std::vector<std::string>(requests->log.end() - 2, requests->log.end()),
              (std::vector<std::string>{"UI_DEV_DESTROY", "close 7"}));
}

TEST(UinputScroll, AFailedRequestClosesTheDeviceAndAnswersItsErrno) {
    for (int at = 0; at < static_cast<int>(setup_steps.size()); ++at) {
        auto requests = std::make_shared<RecordedRequests>();
        requests->fail_at = at;
        const auto opened = uio::create_uinput_scroll("/dev/uinput", requests);
        EXPECT_FALSE(opened.device) << setup_steps[at];
        EXPECT_EQ(opened.error, EIO) << setup_steps[at];
        auto want = std::vector<std::string>(setup_steps.begin(), setup_steps.begin() + at + 1);
        if (at > 0) want.push_back("close 7");
        EXPECT_EQ(requests->log, want);
    }
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(UinputScroll, TheKernelRefusesWhatIsNoUinputDeviceAndNothingStaysOpen) {
    const auto before = open_descriptors();
    const auto not_uinput = uio::create_uinput_scroll("/dev/null");
    EXPECT_FALSE(not_uinput.device);
    EXPECT_EQ(not_uinput.error, ENOTTY);
    const auto missing = uio::create_uinput_scroll("/nonexistent/korva-uinput");
    EXPECT_FALSE(missing.device);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(UinputScroll, TheRealDeviceIsCreatedAndDestroyed) {
    if (::access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "no writable /dev/uinput here (no uinput module or no permission)";
    const auto before = open_descriptors();
    {
        auto opened = uio::create_uinput_scroll();
        ASSERT_TRUE(opened.device) << std::strerror(opened.error);
        opened.device->scroll(1, uio::ScrollAxis::Vertical);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(UinputScroll, EachScrollIsOneWriteOfTheWheelAndTheReport) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    {
        uio::UinputScroll wheel(p[1], std::make_shared<RecordedRequests>());
        wheel.scroll(3, uio::ScrollAxis::Vertical);
        wheel.scroll(-1, uio::ScrollAxis::Horizontal);
        wheel.scroll(std::numeric_limits<std::int32_t>::min(), uio::ScrollAxis::Vertical);
    }
    input_event got[6]{};
    ASSERT_EQ(::read(p[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_EQ(2 * sizeof(input_event), 48u);
    const struct {
        int type, code, value;
    } want[] = {{2, 8, -3}, {0, 0, 0}, {2, 6, 1}, {0, 0, 0}, {2, 8, std::numeric_limits<std::int32_t>::max()}, {0, 0, 0}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i].type, want[i].type) << i;
        EXPECT_EQ(got[i].code, want[i].code) << i;
        EXPECT_EQ(got[i].value, want[i].value) << i;
        EXPECT_EQ(got[i].input_event_sec, 0) << i;
        EXPECT_EQ(got[i].input_event_usec, 0) << i;
    }
}

}  // namespace
