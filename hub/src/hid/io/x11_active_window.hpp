#pragma once

// The X11 active window's application name: `_NET_ACTIVE_WINDOW` of the root
// window, then the class part of that window's WM_CLASS. A task asks every
// 250 ms on one connection it keeps, never blocking a worker on a reply; the
// frame reads its last answer. Nothing is asked while WAYLAND_DISPLAY is set.

#include <memory>
#include <string>
#include <string_view>

#include "hid/io/detector_stop.hpp"

namespace device_manager::service::session_socket {
class Clock;
}

namespace device_manager::hid::io {

// The last non-empty part of a WM_CLASS value split at NUL characters.
std::string wm_class_name(std::string_view wm_class);

class X11ActiveWindow {
public:
    // Starts the task when built on a worker of a runtime, otherwise nothing.
    X11ActiveWindow();
    explicit X11ActiveWindow(std::shared_ptr<service::session_socket::Clock> clock);

    // Empty when the last ask had no answer (or none was made yet).
    std::string last_answer() const;

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
    DetectorStop _stop;
};

}  // namespace device_manager::hid::io
