#include "service/serialization/devices/sarn_grip.hpp"

namespace korva::serialization::sarn_grip {

namespace {

void fill(const device_state& s, v3_1::state& state, v3_1::status& status,
          const serial_options& options) {
    state.button = s.button;
    state.hall = s.hall;
    state.orientation = quaternion::from(s.orientation);
    state.orientation.prepare_euler_output(options);
    status.error = s.error;
    status.ready = s.ready;
}

}  // namespace

void to_serializable(const device_state& s, v3_1::full& out, const serial_options& options) {
    out.device_id = s.device_id;
    out.config.port = s.port;
    out.config.type = ::korva::devices::device_type::sarn_grip;
    fill(s, out.state, out.status, options);
}

void to_serializable(const device_state& s, v3_1::streaming& out, const serial_options& options) {
    out.device_id = s.device_id;
    fill(s, out.state, out.status, options);
}

void to_serializable(const device_state& s, v3_0::full& out) {
    out.device_id = s.device_id;
    out.button = s.button;
    out.error = s.error;
    out.hall = s.hall;
    out.orientation = s.orientation;
}

}  // namespace korva::serialization::sarn_grip
