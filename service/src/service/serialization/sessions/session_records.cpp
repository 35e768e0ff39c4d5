#include "service/serialization/sessions/session_records.hpp"

#include <array>
#include <charconv>

#include "core/json/reader.hpp"
#include "core/version.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "service/sessions/torvik3.hpp"

namespace korva::serialization::sessions {

namespace {

using service::sessions::session;
using ::korva::devices::device_type;

template <class T>
T& engaged(std::optional<T>& o) {
    return o ? *o : o.emplace();
}

// Zero-padded decimal of exactly `width` digits.
char* digits(char* p, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + width;
}

template <class Plugins, class Call>
void each_plugin(const Plugins& plugins, Call call) {
    for (auto* plugin : plugins)
        if (plugin) call(*plugin);
}

const auto& plugins() { return service::command_processor::serialization_plugins(); }

void fill_devices(const session::session_devices::lists& views,
                  std::vector<v3_1::session_device>& out) {
    out.resize(views.arms.size() + views.grips.size());
    std::size_t i = 0;
    for (const auto& arm : views.arms) {
        auto& d = out[i++];
        d.device_id = arm->device_id();
        d.device_type = device_type_name(arm->device_type());
        d.family = "torvik";
        d.handedness = handedness_name(arm->get_handedness());
    }
    for (const auto& grip : views.grips) {
        auto& d = out[i++];
        d.device_id = grip->device_id();
        d.device_type = device_type_name(grip->device_type());
        d.family = "sarn_grip";
        d.handedness.reset();
    }
}

v3_0::client_device_config client_config(const service::sessions::device_base& view) {
    v3_0::client_device_config c;
    view.read_config(c.mount_transform, c.basis, c.workspace_transform_default, c.force_gate_gain);
    return c;
}

}  // namespace

void format_started_time(std::chrono::system_clock::time_point t, std::string& out) {
    using namespace std::chrono;
    const auto ns = time_point_cast<nanoseconds>(t);
    const auto day = floor<days>(ns);
    const year_month_day date{day};
    const hh_mm_ss clock{ns - day};
    // "YYYY-MM-DD HH:MM:SS.fffffffff"; years outside 0..9999 are not dates a
    // session starts at, but still come out as digits.
    std::array<char, 40> text{};
    char* p = text.data();
    int year = static_cast<int>(date.year());
    if (year < 0) {
        *p++ = '-';
        year = -year;
    }
    p = digits(p, static_cast<std::uint64_t>(year), year > 9999 ? 5 : 4);
    *p++ = '-';
    p = digits(p, static_cast<unsigned>(date.month()), 2);
    *p++ = '-';
    p = digits(p, static_cast<unsigned>(date.day()), 2);
    *p++ = ' ';
    p = digits(p, static_cast<std::uint64_t>(clock.hours().count()), 2);
    *p++ = ':';
    p = digits(p, static_cast<std::uint64_t>(clock.minutes().count()), 2);
    *p++ = ':';
    p = digits(p, static_cast<std::uint64_t>(clock.seconds().count()), 2);
    *p++ = '.';
    p = digits(p, static_cast<std::uint64_t>(clock.subseconds().count()), 9);
    out.assign(text.data(), p);
}

std::string format_started_time(std::chrono::system_clock::time_point t) {
    std::string out;
    format_started_time(t, out);
    return out;
}

void to_serializable(const service::sessions::device_config_preset_name& name,
                     v3_1::preset_name& out) {
    using in = service::sessions::device_config_preset_name;
    switch (name) {
        case in::arm_front_centered: out = v3_1::preset_name::arm_front_centered; return;
        case in::led_front: out = v3_1::preset_name::led_front; return;
        case in::led_front_centered: out = v3_1::preset_name::led_front_centered; return;
        case in::custom: out = v3_1::preset_name::custom; return;
        default: out = v3_1::preset_name::defaults; return;
    }
}

v3_1::preset_name map_preset_name(const service::sessions::device_config_preset_name& name) {
    auto out = v3_1::preset_name::defaults;
    to_serializable(name, out);
    return out;
}

std::string_view device_type_name(device_type type) noexcept {
    switch (type) {
        case device_type::torvik3: return "torvik3";
        case device_type::torvik3x: return "torvik3x";
        case device_type::pellan: return "pellan";
        case device_type::sarn_grip: return "sarn_grip";
        case device_type::wireless_sarn_grip: return "wireless_sarn_grip";
        case device_type::custom_sarn_grip: return "custom_sarn_grip";
        default: return "none";
    }
}

std::string_view handedness_name(::korva::devices::torvik_handedness handedness) noexcept {
    switch (handedness) {
        case ::korva::devices::torvik_handedness::left: return "left";
        case ::korva::devices::torvik_handedness::right: return "right";
        default: return "unknown";
    }
}

void to_serializable(const session& s, v3_1::full& out, const serial_options& options) {
    const auto info = s.get_info();
    out.session_id = info.id;
    auto& config = engaged(out.config);
    config.profile.name = info.profile;
    config.profile.required_version = info.required_version;
    format_started_time(info.created_at, config.started_time);
    if (options.preview.enabled)
        config.version = s_project_version;
    else
        config.version.reset();
    config.extra.clear();

    extra_map state_extra;
    extra_map status_extra;
    each_plugin(plugins(), [&](auto& p) {
        p.contribute_session_full_payload(s, state_extra, status_extra, config.extra);
    });

    if (state_extra.empty())
        out.state.reset();
    else
        out.state.emplace().extra = std::move(state_extra);

    if (!options.experimental.enabled) {
        if (status_extra.empty())
            out.status.reset();
        else
            out.status.emplace().extra = std::move(status_extra);
        return;
    }
    auto& status = engaged(out.status);
    status.lifecycle_state = to_string(s.get_state());
    fill_devices(*s.devices.snapshot(), engaged(status.devices));
    const auto& peer = info.peer;
    if (peer.peer_address || peer.user_agent || peer.origin) {
        auto& client = engaged(status.client);
        client.peer_address = peer.peer_address;
        client.user_agent = peer.user_agent;
        client.origin = peer.origin;
    } else {
        status.client.reset();
    }
    status.extra = std::move(status_extra);
}

void to_serializable(const session& s, v3_1::streaming& out) {
    out.session_id = s.id();
    extra_map state_extra;
    extra_map status_extra;
    each_plugin(plugins(), [&](auto& p) {
        p.contribute_session_streaming_payload(s, state_extra, status_extra);
    });
    if (state_extra.empty())
        out.state.reset();
    else
        out.state.emplace().extra = std::move(state_extra);
    if (status_extra.empty())
        out.status.reset();
    else
        out.status.emplace().extra = std::move(status_extra);
}

void to_serializable(const session_table& sessions, v3_1::all& out) {
    const auto options = serial_options::from_global_settings();
    out.session_count = static_cast<std::uint32_t>(sessions.size());
    out.sessions.clear();
    out.sessions.reserve(sessions.size());
    for (const auto& [id, s] : sessions)
        if (s) to_serializable(*s, out.sessions.emplace_back(), options);
}

void to_serializable(const session& s, v3_0::full& out) {
    const auto info = s.get_info();
    out.session_id = info.id;
    auto& config = engaged(out.config);
    config.profile.name = info.profile;
    config.profile.required_version = info.required_version;
    format_started_time(info.created_at, config.started_time);
    config.extra.clear();

    extra_map state_extra;
    extra_map status_extra;
    each_plugin(plugins(), [&](auto& p) {
        p.contribute_session_full_payload(s, state_extra, status_extra, config.extra);
    });
    if (state_extra.empty())
        out.state.reset();
    else
        out.state = std::move(state_extra);
    if (status_extra.empty())
        out.status.reset();
    else
        out.status = std::move(status_extra);

    const auto views = s.devices.snapshot();
    out.torvik_configs.clear();
    out.torvik_configs.reserve(views->arms.size());
    for (const auto& arm : views->arms)
        out.torvik_configs.push_back(
            {arm->device_id(), arm->device_type(), arm->get_handedness(), client_config(*arm)});
    out.grip_configs.clear();
    out.grip_configs.reserve(views->grips.size());
    for (const auto& grip : views->grips)
        out.grip_configs.push_back({grip->device_id(), grip->device_type(), client_config(*grip)});
}

void to_serializable(const session_table& sessions, v3_0::all& out) {
    out.session_count = static_cast<std::uint32_t>(sessions.size());
    out.sessions.clear();
    out.sessions.reserve(sessions.size());
    for (const auto& [id, s] : sessions)
        if (s) to_serializable(*s, out.sessions.emplace_back());
}

void to_serializable(const service::sessions::sessions_manager& manager, v3_1::all& out) {
    to_serializable(manager.get_sessions(), out);
}

void to_serializable(const service::sessions::sessions_manager& manager, v3_0::all& out) {
    to_serializable(manager.get_sessions(), out);
}

core::json::error read_session_profile(std::string_view text, v3_0::session_profile& out) {
    return core::json::read(text, out);
}

}  // namespace korva::serialization::sessions
