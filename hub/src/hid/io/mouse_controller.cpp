#include "hid/io/mouse_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>

namespace device_manager::hid::io {

LogicalRect logical_rect(const framework::MonitorInfo& m) noexcept {
    const auto s = static_cast<float>(m.scale_factor);
    const float left = static_cast<float>(m.x) / s, top = static_cast<float>(m.y) / s;
    return {left, left + static_cast<float>(m.width) / s, top, top + static_cast<float>(m.height) / s};
}

Clamped clamp_to_nearest_monitor(const std::vector<framework::MonitorInfo>& monitors, float x, float y, float margin) {
    if (monitors.empty()) return {x, y, 0};
    std::size_t best = 0;
    float best_d = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto r = logical_rect(monitors[i]);
        const float dx = std::max({r.left - x, x - r.right, 0.0f}), dy = std::max({r.top - y, y - r.bottom, 0.0f});
        const float d = dx * dx + dy * dy;
        if (i == 0 || d < best_d) {
            best = i;
            best_d = d;
        }
    }
    const auto r = logical_rect(monitors[best]);
    return {std::clamp(x, r.left - margin, r.right + margin), std::clamp(y, r.top - margin, r.bottom + margin), best};
}

std::int32_t to_pixels(double v) noexcept {
    if (std::isnan(v)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(std::trunc(v), lo, hi));
}

MouseController::MouseController(std::shared_ptr<OutputDriver> driver, api::MouseSettings settings)
    : _settings(settings), _driver(std::move(driver)) {}

std::size_t MouseController::set_monitors(const std::vector<framework::MonitorInfo>& monitors) {
    std::vector<framework::MonitorInfo> kept;
    for (const auto& m : monitors) {
        if (!std::isfinite(m.scale_factor) || m.scale_factor <= 0) continue;
        const auto r = logical_rect(m);
        // Narrower than 2 px the inward clamp would have no inside.
        if (!(r.right - r.left >= 2) || !(r.bottom - r.top >= 2)) continue;
        kept.push_back(m);
    }
    if (kept.empty()) return 0;
    _monitors = std::move(kept);
    _primary = logical_rect(_monitors.front());
    if (!_position_initialised) {
        _position = {_primary.left + (_primary.right - _primary.left) / 2, _primary.top + (_primary.bottom - _primary.top) / 2};
        _position_initialised = true;
    }
    return _monitors.size();
}

double MouseController::scale_of(std::size_t monitor) const noexcept {
    return monitor < _monitors.size() ? _monitors[monitor].scale_factor : 1.0;
}

void MouseController::inject_position() {
    const auto c = clamp_to_nearest_monitor(_monitors, _position.first, _position.second, -1);
    const double s = scale_of(c.monitor);
    if (_driver) _driver->move_mouse(to_pixels(c.x * s), to_pixels(c.y * s), CoordinateMode::Absolute);
}

void MouseController::move_mouse(float u, float w, float u_previous, float w_previous, float speed) {
    _previous = _position;
    if (_settings.absolute_movement) {
        if (!_calibration) return;
        const auto& c = *_calibration;
        const auto& p = _primary;
        const std::pair<float, float> to{p.left + (u - c.x_min) * (p.right - p.left) / (c.x_max - c.x_min),
                                         p.top + (w - c.y_min) * (p.bottom - p.top) / (c.y_max - c.y_min)};
        // A sensor glitch (or a degenerate calibration) must not lose the pointer.
        if (!std::isfinite(to.first) || !std::isfinite(to.second)) return;
        _position = to;
        inject_position();
        return;
    }
    float factor = 1;
    for (const auto& m : _monitors) {
        const auto r = logical_rect(m);
        if (_position.first > r.left && _position.first < r.right && _position.second > r.top &&
            _position.second < r.bottom) {
            factor = 1 + _settings.velocity_factor * speed * speed;
            break;
        }
    }
    const float x = _position.first + (u - u_previous) * _settings.scaling_factor * factor;
    const float y = _position.second - (w - w_previous) * _settings.scaling_factor * factor;
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    const auto kept = clamp_to_nearest_monitor(_monitors, x, y, 200);
    _position = {kept.x, kept.y};
    if (speed > _settings.dead_zone) inject_position();
}

void MouseController::place_on_nearest_monitor() {
    const auto kept = io::clamp_to_nearest_monitor(_monitors, _position.first, _position.second, 0);
    _position = {kept.x, kept.y};
    _position_initialised = true;
}

void MouseController::step_pointer(float dx, float dy) {
    const auto under = clamp_to_nearest_monitor(_monitors, _position.first, _position.second, 0).monitor;
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    _previous = _position;
    const auto kept = clamp_to_nearest_monitor(_monitors, _position.first + dx, _position.second + dy, 200);
    _position = {kept.x, kept.y};
    const double s = scale_of(under);
    if (_driver) _driver->move_mouse(to_pixels(dx * s), to_pixels(dy * s), CoordinateMode::Relative);
}

void MouseController::set_scroll_plane(glm::vec3 origin, glm::vec3 horizontal, glm::vec3 vertical) {
    _origin = origin;
    _horizontal = horizontal;
    _vertical = _settings.invert_scroll_y ? -vertical : vertical;
    _scroll_total = {0, 0};
    _residual = {0, 0};
}

bool MouseController::scroll_mouse(glm::vec3 p) {
    const glm::vec3 d = _origin - p;
    const auto amount = [&](float s) {
        const float dz = _settings.scroll_dead_zone;
        if (!(std::fabs(s) > dz)) return 0.0f;  // NaN included
        const float m = (std::fabs(s) - dz) * _settings.scroll_sensitivity;
        return std::copysign(m * m, s);
    };
    _residual.first -= amount(glm::dot(_horizontal, d));
    _residual.second += amount(glm::dot(_vertical, d));
    const auto due = [](float& residual) {
        const float whole = std::trunc(residual);
        if (whole == 0 || !std::isfinite(whole)) {
            if (!std::isfinite(residual)) residual = 0;
            return 0.0f;
        }
        residual -= whole;
        return whole;
    };
    const float h = due(_residual.first), v = due(_residual.second);
    _scroll_total.first += h;
    _scroll_total.second += v;
    if (_driver && h != 0) _driver->scroll(to_pixels(h), ScrollAxis::Horizontal);
    if (_driver && v != 0) _driver->scroll(to_pixels(v), ScrollAxis::Vertical);
    return h != 0 || v != 0;
}

void MouseController::tap_to_click() {
    tap_drag_press();
    tap_drag_release();
}
void MouseController::tap_drag_press() {
    if (_driver) _driver->button(MouseButton::Left, InputDirection::Press);
}
void MouseController::tap_drag_release() {
    if (_driver) _driver->button(MouseButton::Left, InputDirection::Release);
}

void MouseController::sarn_grip_mouse_click(GripButtons now, GripButtons before) {
    if (!_driver) return;
    if (now.a != before.a) _driver->button(MouseButton::Left, now.a ? InputDirection::Press : InputDirection::Release);
    if (now.b != before.b) _driver->button(MouseButton::Right, now.b ? InputDirection::Press : InputDirection::Release);
}

}  // namespace device_manager::hid::io
