#pragma once

// The focused application's name for the gesture conditions, from the first
// source that names one: the window-calls extension (once it has answered),
// the X11 active window (without Wayland), the accessibility bus. Refreshing
// never waits on a bus or a server: every source is a copy of what its own
// task last learnt.

#include <memory>
#include <string>

#include "hid/io/atspi_app_detector.hpp"
#include "hid/io/window_calls_app_detector.hpp"
#include "hid/io/x11_active_window.hpp"

namespace device_manager::hid::io {

class HIDActiveApplicationDetector {
public:
    // The window-calls detector first, the AT-SPI one second; their tasks
    // start only when built on a worker of a runtime.
    HIDActiveApplicationDetector();
    explicit HIDActiveApplicationDetector(std::shared_ptr<service::session_socket::Clock> clock);

    // A non-empty candidate replaces the name; it is never cleared.
    void update_active_app();
    const std::string& current_name() const noexcept { return _name; }

    const WindowCallsAppDetector& window_calls() const noexcept { return _window_calls; }
    const AtSpiAppDetector& atspi() const noexcept { return _atspi; }

private:
    std::string _name;
    WindowCallsAppDetector _window_calls;
    AtSpiAppDetector _atspi;
    X11ActiveWindow _x11;
};

}  // namespace device_manager::hid::io
