#include "hid/io/uinput_scroll.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "descriptors/descriptors.hpp"

namespace device_manager::hid::io {

namespace {

int result(int r) { return r < 0 ? -errno : r; }

class SystemRequests final : public UinputRequests {
public:
    int open(const std::string& path) override { return result(descriptors::open_file(path.c_str(), O_WRONLY)); }
    int set_bit(int fd, unsigned long request, int bit) override { return result(::ioctl(fd, request, bit)); }
    int setup(int fd, const uinput_setup& s) override { return result(::ioctl(fd, UI_DEV_SETUP, &s)); }
    int request(int fd, unsigned long request) override { return result(::ioctl(fd, request)); }
    void close(int fd) override { ::close(fd); }
    void wait(std::chrono::milliseconds how_long) override { std::this_thread::sleep_for(how_long); }
};

}  // namespace

std::shared_ptr<UinputRequests> system_uinput_requests() { return std::make_shared<SystemRequests>(); }

UinputScroll::UinputScroll(int fd, std::shared_ptr<UinputRequests> requests) : _fd(fd), _requests(std::move(requests)) {}

UinputScroll::~UinputScroll() {
    _requests->request(_fd, UI_DEV_DESTROY);
    _requests->close(_fd);
}

void UinputScroll::scroll(std::int32_t amount, ScrollAxis axis) {
    // Minus INT32_MIN does not fit: it stops at INT32_MAX.
    const std::int32_t value = amount == std::numeric_limits<std::int32_t>::min()
                                   ? std::numeric_limits<std::int32_t>::max()
                                   : -amount;
    input_event events[2]{};
    events[0].type = EV_REL;
    events[0].code = axis == ScrollAxis::Horizontal ? REL_HWHEEL : REL_WHEEL;
    events[0].value = value;
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    events[1].value = 0;
    // A failed write loses these steps, as any failed injection does.
    [[maybe_unused]] const auto written = ::write(_fd, events, sizeof events);
}

std::string UinputScroll::debug() const { return "UinputScroll { file: " + std::to_string(_fd) + " }"; }

UinputOpened create_uinput_scroll(const std::string& path, std::shared_ptr<UinputRequests> requests) {
    const int fd = requests->open(path);
    if (fd < 0) return {nullptr, -fd};
    const auto fail = [&](int r) {
        requests->close(fd);
        return UinputOpened{nullptr, -r};
    };
    const std::pair<unsigned long, int> bits[] = {{UI_SET_EVBIT, EV_REL},   {UI_SET_EVBIT, EV_KEY},
                                                  {UI_SET_RELBIT, REL_X},   {UI_SET_RELBIT, REL_Y},
                                                  {UI_SET_RELBIT, REL_WHEEL}, {UI_SET_RELBIT, REL_HWHEEL},
                                                  {UI_SET_KEYBIT, BTN_LEFT}};
    for (const auto& [request, bit] : bits)
        if (const int r = requests->set_bit(fd, request, bit); r < 0) return fail(r);
    uinput_setup setup{};
    setup.id.bustype = BUS_USB;
    setup.id.vendor = 0x1234;
    setup.id.product = 0x5678;
    setup.id.version = 1;
    std::strncpy(setup.name, "Korva Virtual Scroll", sizeof setup.name - 1);
    if (const int r = requests->setup(fd, setup); r < 0) return fail(r);
    if (const int r = requests->request(fd, UI_DEV_CREATE); r < 0) return fail(r);
    requests->wait(std::chrono::milliseconds(100));
    return {std::make_unique<UinputScroll>(fd, std::move(requests)), 0};
}

}  // namespace device_manager::hid::io
