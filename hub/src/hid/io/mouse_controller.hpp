#pragma once

// Floor motion into desktop input: pointer moves (relative, or absolute over
// a calibrated rectangle), wheel ticks and clicks. The pointer position is
// kept here in logical pixels and may run up to 200 px past a screen edge
// (what the screen walls push against); what is injected stays one pixel
// inside and is converted to the X server's pixels by its monitor's scale.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "framework/app_handle.hpp"
#include "hid/api/settings.hpp"
#include "hid/io/output_driver.hpp"

namespace device_manager::hid::io {

struct LogicalRect {
    float left = 0, right = 0, top = 0, bottom = 0;
};
// The monitor's rectangle in logical pixels (physical divided by its scale).
LogicalRect logical_rect(const framework::MonitorInfo& m) noexcept;

struct Clamped {
    float x = 0, y = 0;
    std::size_t monitor = 0;  // the nearest monitor, the first on a tie
};
// Into the nearest monitor's rectangle widened by `margin` (negative: inside).
// Without monitors the point is returned as it is.
Clamped clamp_to_nearest_monitor(const std::vector<framework::MonitorInfo>& monitors, float x, float y, float margin);

// Truncated towards zero, saturating at the 32-bit ends; NaN gives 0.
std::int32_t to_pixels(double v) noexcept;

// Floor-plane bounds of the absolute mode's rectangle.
struct Calibration {
    float x_min = 0, x_max = 1, y_min = 0, y_max = 1;
};

struct GripButtons {
    bool a = false, b = false, c = false;
};

class MouseController {
public:
    explicit MouseController(std::shared_ptr<OutputDriver> driver, api::MouseSettings settings = {});

    void set_output_driver(std::shared_ptr<OutputDriver> driver) { _driver = std::move(driver); }
    void set_mouse_settings(const api::MouseSettings& s) { _settings = s; }
    const api::MouseSettings& mouse_settings() const noexcept { return _settings; }

    // Keeps the monitors at least 2 logical px each way with a finite
    // positive scale; the first list ever kept centres the pointer on its
    // first monitor. Returns how many were kept (none: no desktop to drive).
    std::size_t set_monitors(const std::vector<framework::MonitorInfo>& monitors);
    const std::vector<framework::MonitorInfo>& monitors() const noexcept { return _monitors; }

    // One move from the floor-plane coordinates of this and the previous
    // frame and the speed along the floor (m/s).
    void move_mouse(float u, float w, float u_previous, float w_previous, float speed);
    // The pointer onto its nearest monitor, as a pointer motion starts.
    void place_on_nearest_monitor();
    // A relative step of the gesture language, in logical pixels.
    void step_pointer(float dx, float dy);

    // The plane a scroll gesture works in; its ticks start afresh.
    void set_scroll_plane(glm::vec3 origin, glm::vec3 horizontal, glm::vec3 vertical);
    // Wheel ticks from the cursor position; true when any was sent.
    bool scroll_mouse(glm::vec3 position);

    void set_calibration(std::optional<Calibration> c) { _calibration = c; }
    const std::optional<Calibration>& calibration() const noexcept { return _calibration; }
    const std::shared_ptr<OutputDriver>& output_driver() const noexcept { return _driver; }

    void tap_to_click();
    void tap_drag_press();
    void tap_drag_release();
    // Grip button a is the left button, b the right one.
    void sarn_grip_mouse_click(GripButtons now, GripButtons before);

    std::pair<float, float> position() const noexcept { return _position; }
    std::pair<float, float> previous_position() const noexcept { return _previous; }
    std::pair<float, float> scroll_total() const noexcept { return _scroll_total; }
    std::pair<float, float> scroll_residual() const noexcept { return _residual; }
    const LogicalRect& primary_bounds() const noexcept { return _primary; }

private:
    void inject_position();
    double scale_of(std::size_t monitor) const noexcept;

    std::vector<framework::MonitorInfo> _monitors;
    api::MouseSettings _settings;
    std::pair<float, float> _position{0, 0}, _previous{0, 0};
    std::shared_ptr<OutputDriver> _driver;
    LogicalRect _primary;
    std::optional<Calibration> _calibration;
    std::pair<float, float> _scroll_total{0, 0}, _residual{0, 0};
    glm::vec3 _origin{0.0f}, _horizontal{1, 0, 0}, _vertical{0, 1, 0};
    bool _position_initialised = false;
};

}  // namespace device_manager::hid::io
