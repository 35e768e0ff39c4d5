#include "hid/io/active_app_detector.hpp"

#include <cstdlib>

namespace device_manager::hid::io {

HIDActiveApplicationDetector::HIDActiveApplicationDetector() : HIDActiveApplicationDetector(nullptr) {}

HIDActiveApplicationDetector::HIDActiveApplicationDetector(std::shared_ptr<service::session_socket::Clock> clock)
    : _window_calls(clock), _atspi(), _x11(std::move(clock)) {}

void HIDActiveApplicationDetector::update_active_app() {
    std::string candidate;
    if (_window_calls.available()) candidate = _window_calls.current_app_class();
    if (candidate.empty() && std::getenv("WAYLAND_DISPLAY") == nullptr) candidate = _x11.last_answer();
    if (candidate.empty()) candidate = _atspi.current_app_name();
    if (!candidate.empty()) _name = std::move(candidate);
}

}  // namespace device_manager::hid::io
