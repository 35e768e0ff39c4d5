#include "service/serialization/serial_options_query.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/lasting.hpp"
#include "core/log.hpp"
#include "core/math/euler.hpp"
#include "core/time_gate.hpp"
#include "service/events/config_events.hpp"
#include "service/events/event_system.hpp"
#include "service/serialization/overlay.hpp"
#include "service/sessions/session.hpp"

namespace korva::service {

namespace {

constexpr std::uint64_t k_inert_report_period_ms = 10'000;

std::uint64_t steady_now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// One gate per knob path for the whole process, with the clock they are read on.
struct inert_gates {
    std::mutex mutex;
    inert_knob_clock clock = steady_now_ms;
    std::unordered_map<std::string, core::time_gate> gates;
};

inert_gates& s_inert_gates() {
    static core::lasting<inert_gates> instance;
    return *instance;
}

}  // namespace

std::optional<bool> parse_bool_param(const net::http_request& request, std::string_view name) {
    const auto v = request.param(name);
    if (v == "true" || v == "1") return true;
    if (v == "false" || v == "0") return false;
    return std::nullopt;
}

serialization::serial_options stage_masters_from_request(const net::http_request& request) {
    auto options = serialization::serial_options::from_global_settings();
    if (const auto preview = parse_bool_param(request, "preview")) options.preview.enabled = *preview;
    if (const auto experimental = parse_bool_param(request, "experimental"))
        options.experimental.enabled = *experimental;
    return options;
}

serialization::serial_options_patch serial_options_patch_from_request(
    const net::http_request& request) {
    using namespace serialization;
    serial_options_patch patch;
    const auto flag = [&](std::string_view name) { return parse_bool_param(request, name); };

    sarn_grip_extended_data_patch extended{flag("sarn_grip.raw_data"), flag("sarn_grip.custom_fields")};
    sarn_grip_options_patch grip{flag("sarn_grip.legacy_mode"), flag("sarn_grip.explicit_custom"),
                                 std::nullopt};
    if (extended.raw_data || extended.custom_fields) grip.extended_data = extended;
    if (grip.legacy_mode || grip.explicit_custom || grip.extended_data) patch.sarn_grip = grip;

    euler_conversion_options_patch euler{flag("euler.output"), flag("euler.degrees"), std::nullopt};
    if (const auto order = request.param("euler.order"); !order.empty())
        euler.order = core::math::euler_order_from_string(order);
    if (euler.output || euler.degrees || euler.order) patch.euler = euler;

    transform_shape_options_patch transform{flag("transform.default_values"),
                                            flag("transform.all_components"),
                                            flag("transform.nested_shape")};
    if (transform.default_values || transform.all_components || transform.nested_shape)
        patch.transform = transform;

    if (const auto scope = request.param("mount.scope"); !scope.empty())
        if (const auto parsed = mount_scope_from_string(scope)) patch.mount = mount_options_patch{parsed};

    if (const auto preview = flag("preview")) patch.preview = preview_options_patch{preview};
    if (const auto experimental = flag("experimental"))
        patch.experimental = experimental_options_patch{experimental};
    return patch;
}

serialization::serial_options serial_options_for_session_request(
    const sessions::session& session, const net::http_request& request) {
    auto options = session.get_serial_options();
    serialization::overlay(serial_options_patch_from_request(request), options);
    return options;
}

serialization::serial_options serial_options_from_request(const net::http_request& request,
                                                          std::string_view session_id) {
    const auto patch = serial_options_patch_from_request(request);
    auto options = serialization::serial_options::from_global_settings();
    if (!patch.sarn_grip && !patch.euler && !patch.transform && !patch.mount && !patch.preview &&
        !patch.experimental)
        return options;
    serialization::overlay(patch, options);

    const auto inert = serialization::inert_knobs(patch, options);
    if (inert.empty()) return options;
    auto& state = s_inert_gates();
    std::lock_guard lock(state.mutex);
    const auto now = state.clock();
    for (const auto& knob : inert) {
        auto [it, created] = state.gates.try_emplace(knob.knob);
        if (created) it->second.interval_ms = k_inert_report_period_ms;
        if (!it->second.pass(now)) continue;
        const auto stage = serialization::api_stage_name(knob.stage);
        KORVA_WARNING("[http] query knob '{}' set but the '{}' master switch is off: knob has no effect",
                      knob.knob, stage);
        KORVA_PUBLISH_EVENT(events::option_inert_event(std::string(session_id), knob.knob,
                                                       std::string(stage)));
    }
    return options;
}

void set_inert_knob_clock(inert_knob_clock clock) {
    auto& state = s_inert_gates();
    std::lock_guard lock(state.mutex);
    state.clock = clock ? std::move(clock) : inert_knob_clock(steady_now_ms);
    state.gates.clear();
}

}  // namespace korva::service
