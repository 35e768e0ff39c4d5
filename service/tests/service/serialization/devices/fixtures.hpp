#pragma once
// Small device states whose numbers pin the writer's forms: 0.1, 1e-09, -0,
// NaN (null) and 100000 (1e+05).

#include <cstdint>
#include <limits>
#include <string>

#include "devices/devices_snapshot.hpp"
#include "service/serialization/serial_options.hpp"

namespace korva::test::state_fixtures {

inline constexpr float nan = std::numeric_limits<float>::quiet_NaN();

inline devices::torvik3::state arm(std::string id = "00B2") {
    devices::torvik3::state s;
    s.device_id = id;
    s.port = "/dev/ttyACM0";
    s.type = devices::device_type::torvik3x;
    s.model = 3;
    s.firmware_version = {2, 5};
    s.uuid = "u-1";
    s.extended_device_id = "e-1";
    s.extended_firmware_version = "f-1";
    s.gravity_compensation_enabled = true;
    s.gravity_compensation_scaling_factor = 0.1f;
    s.handedness = devices::torvik_handedness::right;
    s.torque_scaling_enabled = true;
    s.home_return_enabled = false;
    s.control_domain = 1;
    s.mode = 2;
    s.fsm_state = 112;
    s.body_orientation = glm::quat(1.f, 0.f, -0.f, 0.1f);  // w first
    s.cursor_position = {0.1f, 1e-9f, nan};
    s.cursor_velocity = {100000.f, -0.f, 0.f};
    s.angular_position = {0.5f, -0.5f, 1.f};
    s.angular_velocity = {};
    s.current_cursor_force = {1.f, 2.f, 3.f};
    s.current_cursor_position = {};
    s.current_joints_torques = {0.25f, 0.f, 0.f};
    s.current_joints_angles = {0.f, 0.f, 0.125f};
    s.force_gate_gain = 0.5f;
    s.uniform_damping = -1.f;
    s.motor_driver.held = {false, true, false};
    s.motor_driver.error_codes = {0, 9, 3};
    s.motor_driver_state_known = true;
    s.ready = true;
    s.started = true;
    s.power_supply = true;
    s.in_use = false;
    s.calibrated = true;
    s.info_received = true;
    s.handedness_received = true;
    return s;
}

inline devices::sarn_grip::state grip(std::string id = "4660") {
    devices::sarn_grip::state s;
    s.device_id = id;
    s.port = "/dev/ttyUSB1";
    s.button = true;
    s.error = 7;
    s.hall = 200;
    s.orientation = glm::quat(0.5f, 0.5f, -0.5f, 0.5f);
    s.ready = true;
    return s;
}

inline devices::wireless_sarn_grip::state wireless(
    std::string id = "513",
    devices::wireless_sarn_grip::subtype kind = devices::wireless_sarn_grip::subtype::stylus) {
    devices::wireless_sarn_grip::state s;
    s.device_id = id;
    s.port = "/dev/ttyACM1";
    s.firmware_version = {3, 1};
    s.hardware_version = 2;
    s.sub_type = kind;
    s.hall = 31;
    s.buttons = {true, true, true};
    s.battery_voltage = 4.f;
    s.battery_level = 0.6666667f;
    s.charging = true;
    s.orientation = glm::quat(1.f, 0.f, 0.f, 0.f);
    s.acceleration = {0.f, 0.f, 9.81f};
    s.angular_rate_dps = 12.f;
    s.extension_data = {0x05, 0xFF, 0x01, 0x90, 0, 0, 0, 0, 0, 0, 0, 0x80};
    s.awake = true;
    s.ready = true;
    return s;
}

// The service's built-in defaults with both stages off and the grips'
// legacy layout.
inline serialization::serial_options defaults() {
    serialization::serial_options o;
    o.preview.enabled = false;
    o.experimental.enabled = false;
    return o;
}

inline serialization::serial_options everything_on() {
    auto o = defaults();
    o.preview.enabled = true;
    o.experimental.enabled = true;
    o.euler.output = true;
    return o;
}

}  // namespace korva::test::state_fixtures
