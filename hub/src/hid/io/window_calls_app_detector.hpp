#pragma once

// The focused window's class as the GNOME Shell extension "Window Calls
// Extended" reports it over the session bus, polled every 250 ms by a task
// of the detector's own, which ends with the detector.

#include <memory>
#include <string>

#include "hid/io/detector_stop.hpp"

namespace device_manager::service::session_socket {
class Clock;
}

namespace device_manager::hid::io {

class WindowCallsAppDetector {
public:
    struct State {
        std::string focus_class;  // the last non-empty class answered
        bool available = false;   // the extension answered a first call
    };

    // Starts the polling task when built on a worker of a runtime
    // (`framework::Runtime::current`), otherwise nothing.
    WindowCallsAppDetector();
    explicit WindowCallsAppDetector(std::shared_ptr<service::session_socket::Clock> clock);

    std::string current_app_class() const;
    bool available() const;

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
    DetectorStop _stop;
};

}  // namespace device_manager::hid::io
