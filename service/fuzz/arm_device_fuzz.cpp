// Input: a stream of steps, each a chooser byte then what that step reads:
// a received message's payload bytes, or a command's floats. The arm's
// record must stay sane after every step.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "devices/torvik3.hpp"

namespace {

using namespace korva::protocol;
using korva::devices::torvik3;

struct reader {
    const std::uint8_t* data;
    std::size_t size;

    template <class T>
    bool read(T& out) {
        if (size < sizeof(T)) return false;
        std::memcpy(&out, data, sizeof(T));
        data += sizeof(T);
        size -= sizeof(T);
        return true;
    }
    bool vec(glm::vec3& v) {
        float f[3];
        if (!read(f)) return false;
        v = {f[0], f[1], f[2]};
        return true;
    }
};

bool finite(const glm::vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
bool finite(const korva::core::math::angles3& a) {
    return std::isfinite(a.a0) && std::isfinite(a.a1) && std::isfinite(a.a2);
}

void check(const torvik3& arm) {
    const auto s = arm.get_state(false);
    using t = korva::devices::device_type;
    const bool sane = s.mode <= 6 && s.control_domain <= 2 &&
                      (s.type == t::torvik3 || s.type == t::torvik3x || s.type == t::pellan) &&
                      s.type == arm.get_type() && finite(s.cursor_velocity) &&
                      finite(s.angular_velocity) && finite(s.current_cursor_force) &&
                      finite(s.current_cursor_position) && finite(s.current_joints_torques) &&
                      finite(s.current_joints_angles) && std::isfinite(arm.get_force_gate_gain());
    if (!sane) __builtin_trap();
}

template <class P, class F>
bool receive(reader& in, F&& handler) {
    P payload{};
    if (!in.read(payload)) return false;
    handler(payload);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        korva::core::log::set_min_severity(5);
        return true;
    }();
    (void)quiet;
    boost::asio::io_context io;
    auto arm = std::make_shared<torvik3>(0, "/dev/korva-fuzz-arm", io);
    torvik3& a = *arm;
    reader in{data, size};
    std::uint8_t chooser = 0;
    while (in.read(chooser)) {
        bool ok = true;
        glm::vec3 v;
        float f = 0;
        switch (chooser % 34) {
            case 0: ok = receive<torvik3_device_info_payload>(in, [&](auto& p) { a.on_device_info_received(p); }); break;
            case 1: ok = receive<torvik3_device_info_body_orientation_payload>(in, [&](auto& p) { a.on_body_orientation_received(p); }); break;
            case 2: ok = receive<torvik3_device_extended_info_device_id_payload>(in, [&](auto& p) { a.on_extended_device_id_received(p); }); break;
            case 3: ok = receive<torvik3_device_extended_info_firmware_version_payload>(in, [&](auto& p) { a.on_extended_firmware_version_received(p); }); break;
            case 4: ok = receive<torvik3_end_effector_state_payload>(in, [&](auto& p) { a.on_end_effector_state_received(p); }); break;
            case 5: ok = receive<torvik3_joints_state_payload>(in, [&](auto& p) { a.on_joints_state_received(p); }); break;
            case 6: ok = receive<torvik3_motion_state_payload>(in, [&](auto& p) { a.on_motion_state_received(p); }); break;
            case 7: ok = receive<torvik3_power_supply_payload>(in, [&](auto& p) { a.on_power_supply_received(p); }); break;
            case 8: ok = receive<torvik3_calibration_status_payload>(in, [&](auto& p) { a.on_calibration_status_received(p); }); break;
            case 9: ok = receive<torvik3_device_save_current_config_response_payload>(in, [&](auto& p) { a.on_save_current_config_received(p); }); break;
            case 10: ok = receive<torvik3_state_notification_payload>(in, [&](auto& p) { a.on_state_notification_received(p); }); break;
            case 11: ok = receive<torvik3_safety_notification_payload>(in, [&](auto& p) { a.on_safety_notification_received(p); }); break;
            case 12: ok = receive<torvik3_data_notification_payload>(in, [&](auto& p) { a.on_data_notification_received(p); }); break;
            case 13: ok = receive<torvik3_command_not_recognized_payload>(in, [&](auto& p) { a.on_command_not_recognized_code_received(p); }); break;
            case 14: ok = receive<torvik3_device_config_gravity_compensation_response_payload>(in, [&](auto& p) { a.on_gravity_compensation_response_received(p); }); break;
            case 15: ok = receive<torvik3_device_config_torque_scaling_response_payload>(in, [&](auto& p) { a.on_torque_scaling_response_received(p); }); break;
            case 16: ok = receive<torvik3_device_config_device_handedness_response_payload>(in, [&](auto& p) { a.on_device_handedness_response_received(p); }); break;
            case 17: ok = receive<torvik3_device_config_home_return_response_payload>(in, [&](auto& p) { a.on_home_return_response_received(p); }); break;
            case 18: ok = receive<torvik3_device_config_workspace_boundary_response_payload>(in, [&](auto& p) { a.on_workspace_boundary_response_received(p); }); break;
            case 19: ok = receive<torvik3_device_config_pen_attached_response_payload>(in, [&](auto& p) { a.on_pen_attached_response_received(p); }); break;
            case 20: a.on_set_pen_attached_config_sent({}); break;
            case 21: if ((ok = in.vec(v))) a.add_end_effector_force(v); break;
            case 22: if ((ok = in.vec(v))) a.add_module_force(v); break;
            case 23: if ((ok = in.vec(v))) a.add_directional_damping(v); break;
            case 24: if ((ok = in.read(f))) a.add_uniform_damping(f); break;
            case 25: if ((ok = in.vec(v))) a.add_joints_torques({v.x, v.y, v.z}); break;
            case 26: if ((ok = in.vec(v))) a.send_end_effector_position(v); break;
            case 27: if ((ok = in.vec(v))) a.send_joints_angles({v.x, v.y, v.z}); break;
            case 28: a.send_forces(); break;
            case 29: if ((ok = in.read(f))) a.set_force_scale(f); break;
            case 30: if ((ok = in.read(f))) a.set_force_gate_gain(f); break;
            case 31: {
                std::uint8_t sub = 0;
                if ((ok = in.read(sub))) {
                    try {
                        a.set_type(sub % 5);
                    } catch (const std::out_of_range&) {
                    }
                }
                break;
            }
            case 32: {
                torvik3::workspace_boundary_box box;
                std::uint8_t enable = 0;
                if ((ok = in.read(enable) && in.read(box.half_extents))) {
                    box.enable = enable & 1;
                    a.set_workspace_boundary(box);
                }
                break;
            }
            default: a.probe_positional_information(); a.reset_workspace_boundary(); break;
        }
        if (!ok) break;
        check(a);
    }
    return 0;
}
