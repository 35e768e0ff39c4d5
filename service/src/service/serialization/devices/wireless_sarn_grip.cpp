#include "service/serialization/devices/wireless_sarn_grip.hpp"

#include <algorithm>

namespace korva::serialization {

namespace {

using ::korva::devices::device_type;
using wireless_sarn_grip::device_state;

void fill_config(const device_state& s, wireless_sarn_grip::v3_1::config& c, device_type type) {
    c.port = s.port;
    c.type = type;
    c.major_version = s.firmware_version.major;
    c.minor_version = s.firmware_version.minor;
    c.hardware_version = s.hardware_version;
    // The state keeps no streaming mode: the handle starts, and stays, on USB.
    c.streaming_mode = streaming_mode::usb;
}

// The members every wireless state shares.
template <class State>
void fill_common(const device_state& s, State& st, const serial_options& options) {
    st.battery_voltage = s.battery_voltage;
    st.battery_level = s.battery_level;
    st.hall = s.hall;
    st.orientation = quaternion::from(s.orientation);
    st.orientation.prepare_euler_output(options);
    if (options.experimental.enabled) {
        st.acceleration = s.acceleration;
        st.angular_rate_dps = s.angular_rate_dps;
    } else {
        st.acceleration.reset();
        st.angular_rate_dps.reset();
    }
}

template <class Status>
void fill_charging(const device_state& s, Status& status, const serial_options& options) {
    if (options.preview.enabled)
        status.charging = s.charging;
    else
        status.charging.reset();
}

void fill_generic(const device_state& s, wireless_sarn_grip::v3_1::state& st,
                  wireless_sarn_grip::v3_1::status& status, const serial_options& options) {
    fill_common(s, st, options);
    st.buttons = {s.buttons.a, s.buttons.b, s.buttons.c};
    status.connected = s.ready;
    status.awake = s.awake;
    status.ready = s.ready;
    fill_charging(s, status, options);
}

void fill_handle(const device_state& s, tamo::state& st) {
    const auto& ext = s.extension_data;
    st.buttons = {(ext[0] & 0x01) != 0, (ext[0] & 0x02) != 0, (ext[0] & 0x04) != 0,
                  (ext[0] & 0x08) != 0};
    st.trigger = ext[1];
    st.wheel = tamo::wheel_of(ext);
    st.extension_data = ext;
}

void fill_handle(const device_state& s, ossery::state& st) {
    const auto& ext = s.extension_data;
    st.buttons = {(ext[0] & 0x01) != 0, (ext[0] & 0x02) != 0, (ext[0] & 0x04) != 0,
                  (ext[0] & 0x08) != 0, (ext[0] & 0x10) != 0, (ext[0] & 0x20) != 0};
    st.trigger = ext[1];
    st.extension_data = ext;
}

template <class State>
void fill_handle_record(const device_state& s, State& st, tamo::status& status,
                        const serial_options& options) {
    fill_common(s, st, options);
    fill_handle(s, st);
    status.awake = s.awake;
    fill_charging(s, status, options);
}

template <class Full>
void fill_handle_full(const device_state& s, Full& out, device_type type,
                      const serial_options& options) {
    out.device_id = s.device_id;
    fill_config(s, out.config, type);
    fill_handle_record(s, out.state, out.status, options);
}

template <class Streaming>
void fill_handle_streaming(const device_state& s, Streaming& out, const serial_options& options) {
    out.device_id = s.device_id;
    fill_handle_record(s, out.state, out.status, options);
}

template <class Buttons>
void mask_abc(std::uint8_t mask, Buttons& b) noexcept {
    if (mask & 0x01) b.a = false;
    if (mask & 0x02) b.b = false;
    if (mask & 0x04) b.c = false;
}

}  // namespace

namespace wireless_sarn_grip {

void to_serializable(const device_state& s, v3_1::full& out, const serial_options& options) {
    out.device_id = s.device_id;
    fill_config(s, out.config, device_type::wireless_sarn_grip);
    fill_generic(s, out.state, out.status, options);
}

void to_serializable(const device_state& s, v3_1::full_extended& out,
                     const serial_options& options) {
    out.device_id = s.device_id;
    fill_config(s, out.config, device_type::custom_sarn_grip);
    fill_generic(s, out.state, out.status, options);
    out.state.extension_data = s.extension_data;
}

void to_serializable(const device_state& s, v3_1::streaming& out, const serial_options& options) {
    out.device_id = s.device_id;
    fill_generic(s, out.state, out.status, options);
}

void to_serializable(const device_state& s, v3_1::streaming_extended& out,
                     const serial_options& options) {
    out.device_id = s.device_id;
    fill_generic(s, out.state, out.status, options);
    out.state.extension_data = s.extension_data;
}

void to_serializable(const device_state& s, v3_0::full& out) {
    out.device_id = s.device_id;
    out.battery_level = s.battery_level;
    out.buttons = {s.buttons.a, s.buttons.b, s.buttons.c};
    out.hall = s.hall;
    out.orientation = s.orientation;
}

}  // namespace wireless_sarn_grip

namespace tamo {

std::uint8_t wheel_of(const wireless_sarn_grip::extension_bytes& ext) noexcept {
    const unsigned raw = (static_cast<unsigned>(ext[2]) << 8) | ext[3];
    // Up to 655 at the top of the raw range: one byte cannot hold it, and
    // wrapping would turn a wheel at its stop into a small value.
    return static_cast<std::uint8_t>(std::min(raw / 100u, 255u));
}

void to_serializable(const wireless_sarn_grip::device_state& s, full& out,
                     const serial_options& options) {
    fill_handle_full(s, out, device_type::tamo, options);
}

void to_serializable(const wireless_sarn_grip::device_state& s, streaming& out,
                     const serial_options& options) {
    fill_handle_streaming(s, out, options);
}

}  // namespace tamo

namespace ossery {

void to_serializable(const wireless_sarn_grip::device_state& s, full& out,
                     const serial_options& options) {
    fill_handle_full(s, out, device_type::ossery, options);
}

void to_serializable(const wireless_sarn_grip::device_state& s, streaming& out,
                     const serial_options& options) {
    fill_handle_streaming(s, out, options);
}

}  // namespace ossery

namespace detail {

void apply_button_mask(std::uint8_t mask, wireless_sarn_grip::v3_1::state& state) noexcept {
    mask_abc(mask, state.buttons);
}

void apply_button_mask(std::uint8_t mask, ossery::state& state) noexcept {
    mask_abc(mask, state.buttons);
}

}  // namespace detail

}  // namespace korva::serialization
