// links: core protocol devices service
// Device states, output options and plug-in members built from the input,
// written as every v3.1 and v3.0 snapshot form. Checks: each text reads back
// into a free value and is valid UTF-8, whatever bytes the device texts hold.
// An input starting with 'P' is a session profile body instead: what the
// profile reader takes is written again and reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/json.hpp"
#include "core/log.hpp"
#include <boost/asio/io_context.hpp>

#include "service/manager/devices_manager.hpp"
#include "service/serialization/serialization.hpp"
#include "service/serialization/sessions/session_records.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/session_serialization.hpp"
#include "service/sessions/torvik3.hpp"
#include "valid_utf8.hpp"

namespace {

using namespace korva;
namespace ser = korva::serialization;
using korva::fuzz::valid_utf8;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

class input {
public:
    input(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}
    std::uint8_t byte() { return _at < _size ? _data[_at++] : 0; }
    bool flag() { return byte() & 1; }
    template <class T>
    T raw() {
        T out{};
        const std::size_t n = std::min(sizeof(T), _size - std::min(_at, _size));
        if (n) std::memcpy(static_cast<void*>(&out), _data + _at, n);
        _at += n;
        return out;
    }
    // Any bytes: device and client texts are not to be trusted.
    std::string text() {
        const std::size_t n = byte() % 24;
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(byte()));
        return out;
    }

private:
    const std::uint8_t* _data;
    std::size_t _size;
    std::size_t _at = 0;
};

glm::vec3 vec(input& in) {
    return {in.raw<float>(), in.raw<float>(), in.raw<float>()};
}
glm::quat quat(input& in) {
    return glm::quat(in.raw<float>(), in.raw<float>(), in.raw<float>(), in.raw<float>());
}

ser::serial_options options(input& in) {
    ser::serial_options o;
    o.preview.enabled = in.flag();
    o.experimental.enabled = in.flag();
    o.sarn_grip.legacy_mode = in.flag();
    o.sarn_grip.explicit_custom = in.flag();
    o.sarn_grip.extended_data.raw_data = in.flag();
    o.sarn_grip.extended_data.custom_fields = in.flag();
    o.euler.output = in.flag();
    o.euler.degrees = in.flag();
    o.euler.order = static_cast<core::math::euler_order>(in.byte() % 6);
    o.transform.default_values = in.flag();
    o.transform.all_components = in.flag();
    o.transform.nested_shape = in.flag();
    return o;
}

devices::torvik3::state arm(input& in) {
    devices::torvik3::state s;
    s.device_id = in.text();
    s.port = in.text();
    s.type = static_cast<devices::device_type>(in.byte() % 10);
    s.model = in.byte();
    s.firmware_version = {in.byte(), in.byte()};
    s.uuid = in.text();
    s.extended_device_id = in.text();
    s.extended_firmware_version = in.text();
    s.gravity_compensation_enabled = in.flag();
    s.gravity_compensation_scaling_factor = in.raw<float>();
    s.handedness = static_cast<devices::torvik_handedness>(in.byte());
    s.safety_config.risk_total_preset = in.text();
    s.control_domain = in.raw<std::uint32_t>();
    s.mode = in.raw<std::uint32_t>();
    s.fsm_state = in.byte();
    s.body_orientation = quat(in);
    s.cursor_position = vec(in);
    s.cursor_velocity = vec(in);
    s.angular_position = core::math::angles3(vec(in));
    s.current_cursor_force = vec(in);
    s.force_gate_gain = in.raw<float>();
    s.motor_driver.error_codes = {in.byte(), in.byte(), in.byte()};
    s.motor_driver_state_known = in.flag();
    s.ready = in.flag();
    return s;
}

devices::sarn_grip::state grip(input& in) {
    devices::sarn_grip::state s;
    s.device_id = in.text();
    s.port = in.text();
    s.button = in.flag();
    s.error = in.byte();
    s.hall = in.byte();
    s.orientation = quat(in);
    s.ready = in.flag();
    return s;
}

devices::wireless_sarn_grip::state wireless(input& in) {
    devices::wireless_sarn_grip::state s;
    s.device_id = in.text();
    s.port = in.text();
    s.firmware_version = {in.byte(), in.byte()};
    s.sub_type = static_cast<devices::wireless_sarn_grip::subtype>(in.byte() % 6);
    s.hall = in.byte();
    s.buttons = {in.flag(), in.flag(), in.flag()};
    s.battery_voltage = in.raw<float>();
    s.battery_level = in.raw<float>();
    s.charging = in.flag();
    s.orientation = quat(in);
    s.acceleration = vec(in);
    s.angular_rate_dps = in.raw<float>();
    for (auto& b : s.extension_data) b = in.byte();
    s.awake = in.flag();
    s.ready = in.flag();
    return s;
}

// A plug-in member: any key, and a value that is JSON (the contributor's
// duty), here a string of any bytes or a number.
void contribute(input& in, ser::extra_map& extra) {
    const std::size_t n = in.byte() % 3;
    for (std::size_t i = 0; i < n; ++i) {
        std::string value;
        if (in.flag())
            core::json::write(in.text(), value);
        else
            core::json::write(in.raw<float>(), value);
        extra[in.text()] = core::json::raw_json{value};
    }
}

// Stands in for the session: its id and the members plug-ins contribute.
class fuzz_session : public ser::sessions::snapshot_session {
public:
    explicit fuzz_session(input& in) : _in(in) {}
    ser::serial_options get_serial_options() const override { return options(_in); }
    void to_serializable(ser::devices::v3_1::all& all, const ser::serial_options&) const override {
        all.session_id = _in.raw<std::uint32_t>();
        all.session = {};
        auto& config = all.session.config.emplace();
        config.profile.name = _in.text();
        contribute(_in, config.extra);
        for (auto& a : all.torvik3) {
            contribute(_in, a.config.extra);
            contribute(_in, a.state.extra);
            contribute(_in, a.status.extra);
        }
        for (auto& g : all.wireless_sarn_grip)
            std::visit([&](auto& r) { contribute(_in, r.state.extra); }, g);
    }
    void to_serializable(ser::devices::v3_1::all_streaming& all,
                         const ser::serial_options&) const override {
        all.session_id = _in.raw<std::uint32_t>();
        all.session = {};
        contribute(_in, all.session.state.emplace().extra);
        for (auto& g : all.sarn_grip) contribute(_in, g.status.extra);
    }
    void to_serializable(ser::devices::v3_0::all& all) const override {
        all.session.session_id = _in.raw<std::uint32_t>();
    }

private:
    input& _in;
};

void check_text(const std::string& text) {
    check(!text.empty());
    check(valid_utf8(text));
    core::json::value v;
    check(core::json::read(text, v).ok());
}

// A registered plug-in adding members built from the current input.
struct fuzz_plugin : service::serialization_plugin {
    input* in = nullptr;  // set only while a session of this input is written
    void contribute_session_full_payload(const service::sessions::session&, extra_map& state,
                                         extra_map& status, extra_map& config) override {
        contribute(*in, state);
        contribute(*in, status);
        contribute(*in, config);
    }
    void contribute_session_streaming_payload(const service::sessions::session&,
                                              extra_map& state, extra_map& status) override {
        contribute(*in, state);
        contribute(*in, status);
    }
    void contribute_device_full_payload(const service::sessions::session&, devices::device_family,
                                        std::string_view, extra_map& state, extra_map& status,
                                        extra_map& config) override {
        contribute(*in, state);
        contribute(*in, status);
        contribute(*in, config);
    }
    void contribute_device_streaming_payload(const service::sessions::session&,
                                             devices::device_family, std::string_view,
                                             extra_map& state, extra_map& status) override {
        contribute(*in, state);
        contribute(*in, status);
    }
};

core::transform transform_of(input& in) {
    core::transform t;
    t.position = vec(in);
    t.rotation = quat(in);
    t.scale = vec(in);
    return t;
}

// A real session whose views (of some of the snapshot's devices, and of
// devices it lacks) have their geometry from the input; the devices are not
// connected, so the views' getters give their defaults.
void real_session(input& in, const devices::devices_snapshot& snap) {
    using service::sessions::space;
    static boost::asio::io_context io;
    static service::devices_manager manager(io);
    static fuzz_plugin plugin;
    static const bool registered = [] {
        service::command_processor::add_serialization_plugin(&plugin);
        return true;
    }();
    (void)registered;
    plugin.in = &in;
    const auto s = std::make_shared<service::sessions::session>(in.byte(), manager);
    s->set_peer_info({in.flag() ? std::optional(in.text()) : std::nullopt,
                      in.flag() ? std::optional(in.text()) : std::nullopt, std::nullopt});
    const auto geometry = [&](service::sessions::device_base& v) {
        if (in.flag())
            v.set_mount_transform(transform_of(in), space::application,
                                  service::sessions::config_scope::session, false);
        if (in.flag()) v.set_workspace_transform(transform_of(in), in.flag(), space::application);
        if (in.flag()) v.set_mount_pivot(vec(in), space::application);
    };
    const auto arm_view = [&](const std::string& id) {
        auto v = std::make_shared<service::sessions::torvik3>(
            s->id(), id, static_cast<devices::device_type>(in.byte() % 10),
            static_cast<devices::torvik_handedness>(in.byte() % 4));
        geometry(*v);
        s->devices.add(v);
    };
    const auto grip_view = [&](const std::string& id, devices::device_type type) {
        auto v = std::make_shared<service::sessions::sarn_grip>(s->id(), id, type);
        v->input_mask = in.byte();
        geometry(*v);
        s->devices.add(v);
    };
    for (const auto& [id, st] : snap.torvik3_states)
        if (in.flag()) arm_view(id);
    for (const auto& [id, st] : snap.sarn_grip_states)
        if (in.flag()) grip_view(id, devices::device_type::sarn_grip);
    for (const auto& [id, st] : snap.wireless_sarn_grip_states)
        if (in.flag()) grip_view(id, devices::device_type::wireless_sarn_grip);
    if (in.flag()) arm_view(in.text());
    std::string out;
    for (const auto v : {ser::version::v3_0, ser::version::v3_1}) {
        const auto o = options(in);
        ser::sessions::serialize_full_snapshot(v, snap, *s, out, std::nullopt, o);
        check_text(out);
        ser::sessions::serialize_streaming_snapshot(v, snap, *s, out,
                                                    ser::sessions::serialization_trace{1, 2}, o);
        check_text(out);
    }
    ser::sessions::v3_1::all list;
    ser::sessions::to_serializable(ser::sessions::session_table{{s->id(), s}}, list);
    out.clear();
    check(core::json::write(list, out).ok());
    check_text(out);
    plugin.in = nullptr;
}

void profile_body(std::string_view body) {
    namespace rec = ser::sessions;
    rec::v3_0::session_profile profile{"before", std::nullopt};
    if (!rec::read_session_profile(body, profile).ok()) return;
    std::string text;
    check(core::json::write(profile, text).ok());
    check_text(text);
    rec::v3_0::session_profile again{"other", std::nullopt};
    check(rec::read_session_profile(text, again).ok());
    // Ill-formed bytes come back as U+FFFD; well-formed texts come back as they were.
    if (valid_utf8(profile.name)) check(again.name == profile.name);
    check(again.required_version.has_value() == profile.required_version.has_value());
    if (profile.required_version && valid_utf8(*profile.required_version))
        check(again.required_version == profile.required_version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::FATAL));
        return true;
    }();
    (void)quiet;
    if (size > 0 && data[0] == 'P') {
        profile_body(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
        return 0;
    }
    input in(data, size);
    devices::devices_snapshot snap;
    for (std::size_t n = in.byte() % 3; n > 0; --n) {
        auto s = arm(in);
        snap.torvik3_states[s.device_id] = s;
    }
    for (std::size_t n = in.byte() % 3; n > 0; --n) {
        auto s = grip(in);
        snap.sarn_grip_states[s.device_id] = s;
    }
    for (std::size_t n = in.byte() % 4; n > 0; --n) {
        auto s = wireless(in);
        snap.wireless_sarn_grip_states[s.device_id] = s;
    }
    fuzz_session session(in);
    std::string out;
    for (const auto v : {ser::version::v3_0, ser::version::v3_1}) {
        const std::optional<ser::serial_options> given =
            in.flag() ? std::optional(options(in)) : std::nullopt;
        const auto trace = ser::sessions::serialization_trace{in.raw<std::uint64_t>(), in.raw<std::uint64_t>()};
        ser::sessions::serialize_full_snapshot(v, snap, session, out, trace, given);
        check_text(out);
        ser::sessions::serialize_streaming_snapshot(v, snap, session, out, trace, given);
        check_text(out);
    }
    real_session(in, snap);
    // The device manager's form of each record.
    for (const auto& [id, s] : snap.torvik3_states) {
        ser::torvik3::v3_1::full r;
        ser::torvik3::to_serializable(s, r, options(in));
        out.clear();
        check(core::json::write_pretty(r, out).ok());
        check_text(out);
    }
    return 0;
}
