#pragma once

// The virtual wheel: a uinput device that takes wheel steps as kernel input
// events, where the desktop reads it (it scrolls smoothly where the X test
// extension can only click buttons 4 to 7).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "hid/io/output_driver.hpp"

struct uinput_setup;

namespace device_manager::hid::io {

// The requests the device is set up with: the real one calls open, ioctl,
// close and sleeps; tests record them. Each answers 0 (or a descriptor) or -errno.
class UinputRequests {
public:
    virtual ~UinputRequests() = default;
    virtual int open(const std::string& path) = 0;
    virtual int set_bit(int fd, unsigned long request, int bit) = 0;  // UI_SET_EVBIT, UI_SET_RELBIT, UI_SET_KEYBIT
    virtual int setup(int fd, const uinput_setup& setup) = 0;         // UI_DEV_SETUP
    virtual int request(int fd, unsigned long request) = 0;           // UI_DEV_CREATE, UI_DEV_DESTROY
    virtual void close(int fd) = 0;
    virtual void wait(std::chrono::milliseconds how_long) = 0;  // for the desktop to see the new device
};
std::shared_ptr<UinputRequests> system_uinput_requests();

class UinputScroll {
public:
    // Over an open device, which it destroys and closes when it goes.
    UinputScroll(int fd, std::shared_ptr<UinputRequests> requests);
    ~UinputScroll();
    UinputScroll(const UinputScroll&) = delete;
    UinputScroll& operator=(const UinputScroll&) = delete;

    // One write of two events: the wheel by minus `amount` steps, then the report.
    void scroll(std::int32_t amount, ScrollAxis axis);
    int fd() const noexcept { return _fd; }
    std::string debug() const;

private:
    int _fd;
    std::shared_ptr<UinputRequests> _requests;
};

struct UinputOpened {
    std::unique_ptr<UinputScroll> device;
    int error = 0;  // errno of the open or of the request that failed
};

// Creates "Korva Virtual Scroll" at `path`; on a failure nothing is left open.
UinputOpened create_uinput_scroll(const std::string& path = "/dev/uinput",
                                  std::shared_ptr<UinputRequests> requests = system_uinput_requests());

}  // namespace device_manager::hid::io
