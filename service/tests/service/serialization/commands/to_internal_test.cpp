#include "service/serialization/commands/to_internal.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "command_test_support.hpp"
#include "core/math/euler.hpp"
#include "support/batch_text.hpp"

namespace korva::serialization::commands {
namespace {

namespace sc = service::commands;
using T = sc::torvik_command_type;
using S = sc::session_command_type;
using service::sessions::device_config_preset_name;

class V31Conversion : public test::command_reports_test {
protected:
    std::vector<sc::torvik_command> arm(std::string_view entry, const serial_options& o = {}) {
        auto batch = v31(R"({"torvik3": [{"device_id": "12", )" + std::string(entry) + "}]}", o);
        return batch.torvik_commands.at("12");
    }
    std::vector<T> types(const std::vector<sc::torvik_command>& list) {
        std::vector<T> out;
        for (const auto& c : list) out.push_back(c.type);
        return out;
    }
    std::size_t missing(std::string_view command) {
        return log.count("[invalid_value_event] Command '" + std::string(command) +
                         "' missing required parameter.");
    }
};

TEST_F(V31Conversion, SessionIdAndEmptyModuleLists) {
    EXPECT_EQ(v31(R"({"session_id": 7})").session_id, 7u);
    const auto batch = v31(R"({"torvik3": [{"device_id": "12", "commands":
                                 {"set_cursor_force": {"vector": {"x": 1, "y": 0, "z": 0}}}}]})");
    const auto& list = batch.torvik_commands.at("12");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].type, T::set_cursor_force);
    EXPECT_EQ(*list[0].vector, glm::vec3(1, 0, 0));
    EXPECT_TRUE(batch.torvik_extra_commands.at("12").empty());
    EXPECT_TRUE(batch.torvik_configures.at("12").empty());
    EXPECT_TRUE(log.records().empty());
    EXPECT_TRUE(seen().empty());
}

TEST_F(V31Conversion, OrderConfigureFirstThenEnumerationOrder) {
    const auto list = arm(R"("commands": {
            "probe_angular_position": {}, "probe_cursor_position": {}, "set_angular_torque": {"torques": {}},
            "probe_position": {}, "set_angular_torques": {"torques": {}}, "set_angular_position": {"angles": {}},
            "set_cursor_force": {"vector": {}}, "set_cursor_position": {"position": {}},
            "set_transform": {"transform": {}}},
        "configure": {"damping": {"scalar": 0.5, "vector": {"x": 1}}, "force_scale": {"gain": 1},
            "force_gate": {"gain": 1}, "body_orientation": {"trigger_mode": "inkwell"},
            "mount": {"transform": {}}, "preset": {"preset": "custom"}, "basis": {"permutation": "ZXY"}})",
                          with(true, false));
    EXPECT_EQ(types(list),
              (std::vector<T>{T::configure_basis, T::configure_preset, T::configure_mount,
                              T::configure_body_orientation, T::configure_force_gate,
                              T::configure_force_scale, T::uniform_damping, T::directional_damping,
                              T::set_transform, T::set_cursor_position, T::set_cursor_force,
                              T::set_angular_position, T::set_angular_torques, T::probe_position,
                              T::set_angular_torques, T::probe_position, T::probe_position}));
    EXPECT_EQ(list[3].trigger_mode, sc::body_orientation_trigger_mode::inkwell);
    EXPECT_EQ(list[6].scalar, 0.5f);
    EXPECT_EQ(*list[7].vector, glm::vec3(1, 0, 0));
    EXPECT_EQ(list[1].preset, device_config_preset_name::custom);
}

TEST_F(V31Conversion, DeprecatedValuesAndMissingValues) {
    struct value_case {
        std::string entry;
        T type;
        std::function<void(const sc::torvik_command&)> check;
        std::size_t deprecated;  // "command-deprecated" events
        std::size_t invalid;     // "invalid-value" events
    };
    const std::vector<value_case> cases = {
        {R"("commands": {"set_cursor_force": {"values": {"x": 1}}})", T::set_cursor_force,
         [](const sc::torvik_command& c) { EXPECT_EQ(*c.vector, glm::vec3(1, 0, 0)); }, 1, 0},
        {R"("commands": {"set_cursor_force": {}})", T::set_cursor_force,
         [](const sc::torvik_command& c) { EXPECT_FALSE(c.vector); }, 0, 1},
        {R"("commands": {"set_cursor_position": {"position": {"x": 1}, "values": {"x": 9, "y": 9, "z": 9}}})",
         T::set_cursor_position,
         [](const sc::torvik_command& c) { EXPECT_EQ(*c.position, glm::vec3(1, 0, 0)); }, 0, 0},
        {R"("commands": {"set_cursor_position": {"values": {"a0": 9, "a1": 8, "a2": 7}}})",
         T::set_cursor_position,
         [](const sc::torvik_command& c) { EXPECT_EQ(*c.position, glm::vec3(9, 8, 7)); }, 1, 0},
        {R"("commands": {"set_angular_position": {"values": {"x": 1, "y": 2, "z": 3}}})",
         T::set_angular_position, [](const sc::torvik_command& c) { EXPECT_EQ(c.angles->a2, 3.f); }, 1, 0},
        {R"("commands": {"set_angular_position": {"values": {"a0": 4}}})", T::set_angular_position,
         [](const sc::torvik_command& c) { EXPECT_EQ(c.angles->a0, 4.f); }, 1, 0},
        {R"("commands": {"set_angular_torques": {}})", T::set_angular_torques,
         [](const sc::torvik_command& c) { EXPECT_FALSE(c.torques); }, 0, 1},
        // The deprecated name publishes on its own, and its field report too.
        {R"("commands": {"set_angular_torque": {"values": {"a0": 1}}})", T::set_angular_torques,
         [](const sc::torvik_command& c) { EXPECT_EQ(c.torques->a0, 1.f); }, 2, 0},
        {R"("configure": {"damping": {}})", T::unknown, [](const sc::torvik_command&) {}, 0, 1},
        {R"("configure": {"force_gate": {}})", T::configure_force_gate,
         [](const sc::torvik_command& c) { EXPECT_FALSE(c.gain); }, 0, 1},
        {R"("configure": {"preset": {}})", T::configure_preset,
         [](const sc::torvik_command& c) { EXPECT_FALSE(c.preset); }, 0, 1},
        {R"("configure": {"basis": {"basis": {"permutation": "ZXY"}}})", T::configure_basis,
         [](const sc::torvik_command& c) { EXPECT_FALSE(c.basis); }, 0, 1},
        {R"("commands": {"set_transform": {}})", T::set_transform, [](const sc::torvik_command&) {}, 0, 1},
        {R"("commands": {"probe_position": {"execute": false}})", T::probe_position,
         [](const sc::torvik_command& c) { EXPECT_EQ(c.flags, sc::no_execute); }, 0, 0},
        {R"("commands": {"set_cursor_force": {"execute": false, "vector": {"x": 2}}})",
         T::set_cursor_force,
         [](const sc::torvik_command& c) {
             EXPECT_EQ(c.flags, sc::no_execute);
             EXPECT_EQ(c.vector, glm::vec3(2, 0, 0));
         },
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        reset_report_gates();
        drain();
        events->seen();
        const auto before_deprecated = events->count("command-deprecated");
        const auto before_invalid = events->count("invalid-value");
        const auto list = arm(c.entry);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].type, c.type);
        c.check(list[0]);
        EXPECT_EQ(seen_count("command-deprecated") - before_deprecated, c.deprecated);
        EXPECT_EQ(seen_count("invalid-value") - before_invalid, c.invalid);
    }
}

TEST_F(V31Conversion, FirstDeprecatedUseLogsAndPublishesThenTheGateHolds) {
    const auto entry = R"("commands": {"set_cursor_force": {"values": {"x": 1}}})";
    arm(entry);
    ASSERT_EQ(log.records().size(), 1u);
    const auto r = log.records()[0];
    EXPECT_EQ(r.severity, core::log::severity::WARNING);
    EXPECT_EQ(r.message,
              "[command_deprecated_event] Command 'set_cursor_force' uses deprecated field "
              "'values'. Use 'vector' instead.");
    EXPECT_EQ(r.function, "report_deprecated_usage");
    auto events_seen = seen();
    ASSERT_EQ(events_seen.size(), 1u);
    EXPECT_EQ(events_seen[0].envelope,
              R"({"name":"command-deprecated","category":"input","level":"warning",)"
              R"("data":{"command":"set_cursor_force"},)"
              R"("message":"Field 'values' is deprecated. Use 'vector' instead."})");

    now_ms += 29999;
    arm(entry);
    EXPECT_EQ(log.records().size(), 1u);
    EXPECT_EQ(seen().size(), 1u);
    now_ms += 1;
    const auto list = arm(entry);
    EXPECT_EQ(*list[0].vector, glm::vec3(1, 0, 0));  // honoured throughout
    EXPECT_EQ(log.records().size(), 2u);
    EXPECT_EQ(seen().size(), 2u);

    // The missing value of the same command has a gate of its own.
    arm(R"("commands": {"set_cursor_force": {}})");
    EXPECT_EQ(missing("set_cursor_force"), 1u);
}

TEST_F(V31Conversion, KindsShareTheCommandGate) {
    v31(R"({"torvik3": [{"device_id": "a", "commands": {"set_transform": {}}}],
            "sarn_grip": [{"device_id": "b", "commands": {"set_transform": {}}}],
            "session": {"set_transform": {}}})");
    EXPECT_EQ(missing("set_transform"), 1u);
    EXPECT_EQ(seen_count("invalid-value"), 1u);
    // Separate commands keep separate gates.
    arm(R"("commands": {"set_angular_position": {}, "set_angular_torques": {}})");
    EXPECT_EQ(missing("set_angular_position"), 1u);
    EXPECT_EQ(missing("set_angular_torques"), 1u);
}

TEST_F(V31Conversion, ReportsPublishAboveTheLogLevel) {
    core::log::set_min_severity(5);
    arm(R"("commands": {"set_cursor_force": {"values": {}}, "set_cursor_position": {}})");
    EXPECT_TRUE(log.records().empty());
    const auto e = seen();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].envelope,
              R"({"name":"invalid-value","category":"input","level":"error",)"
              R"("data":{"field":"parameters","reason":"Field is missing",)"
              R"("context":"set_cursor_position"},"message":""})");
}

TEST_F(V31Conversion, PreviewAndExperimentalGates) {
    // force_scale: only with preview.
    EXPECT_EQ(types(arm(R"("configure": {"force_scale": {"gain": 2}})")), std::vector<T>{T::unknown});
    auto fs = arm(R"("configure": {"force_scale": {"gain": 2, "scope": "device"}})", with(true, false));
    EXPECT_EQ(fs[0].type, T::configure_force_scale);
    EXPECT_EQ(fs[0].gain, 2.f);
    EXPECT_EQ(fs[0].scope, service::sessions::config_scope::device);

    // body_orientation: without preview the mode is never read.
    auto bo = arm(R"("configure": {"body_orientation": {"trigger_mode": "freeze"}})");
    EXPECT_EQ(bo[0].type, T::configure_body_orientation);
    EXPECT_FALSE(bo[0].trigger_mode);
    EXPECT_EQ(missing("configure.body_orientation"), 1u);
    bo = arm(R"("configure": {"body_orientation": {"trigger_mode": "freeze"}})", with(true, false));
    EXPECT_EQ(bo[0].trigger_mode, sc::body_orientation_trigger_mode::freeze);

    // mount pivot: only with experimental.
    auto m = arm(R"("configure": {"mount": {"pivot": {}}})", with(false, true));
    EXPECT_TRUE(m[0].clear_pivot);
    EXPECT_FALSE(m[0].position || m[0].rotation || m[0].scale);
    EXPECT_EQ(missing("configure.mount"), 0u);
    m = arm(R"("configure": {"mount": {"pivot": {}}})");
    EXPECT_FALSE(m[0].clear_pivot);
    EXPECT_EQ(missing("configure.mount"), 1u);
    m = arm(R"("configure": {"mount": {"pivot": {"position": {"y": 2}}, "scope": "unknown",
                                       "transform": {"position": {"x": 1}}}})",
            with(true, true));
    EXPECT_EQ(*m[0].pivot, glm::vec3(0, 2, 0));
    EXPECT_FALSE(m[0].scope);
    EXPECT_EQ(*m[0].position, glm::vec3(1, 0, 0));

    // set_transform pivot: experimental only, absent when it has no position.
    auto st = arm(R"("commands": {"set_transform": {"transform": {}, "pivot": {"position": {"z": 1}}}})");
    EXPECT_FALSE(st[0].pivot);
    st = arm(R"("commands": {"set_transform": {"transform": {}, "pivot": {"position": {"z": 1}}}})",
             with(false, true));
    EXPECT_EQ(*st[0].pivot, glm::vec3(0, 0, 1));

    // refresh: experimental only.
    const auto refresh = R"({"session": {"force_render_full_state": {"refresh": {"config": {"mount": true}}}}})";
    EXPECT_FALSE(v31(refresh).session_commands.at(0).refresh);
    EXPECT_TRUE(v31(refresh, with(false, true)).session_commands.at(0).refresh);
}

TEST_F(V31Conversion, ForceScaleGainIsClampedToItsRange) {
    struct gain_case {
        std::string gain;
        float taken;
        bool reported;
    };
    for (const auto& c : std::vector<gain_case>{{"1.5", 1.5f, false}, {"0", 0.f, false},
                                                {"2", 2.f, false}, {"7", 2.f, true},
                                                {"-1", 0.f, true}, {"3.5", 2.f, true}}) {
        SCOPED_TRACE(c.gain);
        reset_report_gates();
        const auto before = seen_count("invalid-value");
        const auto list =
            arm(R"("configure": {"force_scale": {"gain": )" + c.gain + "}}", with(true, false));
        EXPECT_EQ(list[0].gain, c.taken);
        EXPECT_EQ(seen_count("invalid-value") - before, c.reported ? 1u : 0u);
    }
    const auto e = seen().back();
    EXPECT_EQ(e.envelope, R"({"name":"invalid-value","category":"input","level":"error",)"
                          R"("data":{"field":"gain","reason":"clamped to [0, 2]",)"
                          R"("context":"configure.force_scale"},"message":""})");
    // Gated like the other reports.
    arm(R"("configure": {"force_scale": {"gain": 9}})", with(true, false));
    EXPECT_EQ(seen_count("invalid-value"), 3u);
}

TEST_F(V31Conversion, ZeroLengthRotationLeavesRotationAbsent) {
    auto st = arm(R"("commands": {"set_transform": {"transform": {"rotation": {"w": 0}, "position": {"x": 1}}}})");
    EXPECT_EQ(st[0].type, T::set_transform);
    EXPECT_FALSE(st[0].rotation);
    EXPECT_EQ(*st[0].position, glm::vec3(1, 0, 0));
    const auto e = seen();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].envelope, R"({"name":"invalid-value","category":"input","level":"error",)"
                             R"("data":{"field":"transform.rotation","reason":"zero-length rotation",)"
                             R"("context":"set_transform"},"message":""})");
    arm(R"("commands": {"set_transform": {"transform": {"rotation": {"w": 0}}}})");
    EXPECT_EQ(seen().size(), 1u);  // 30 s gate
}

TEST_F(V31Conversion, RotationsFollowTheSessionsEulerOptions) {
    const auto text = R"("commands": {"set_transform": {"transform": {"rotation": {"euler": {"x": 90, "y": 0, "z": 0}}}}})";
    serial_options degrees;
    degrees.euler.degrees = true;
    const auto d = arm(text, degrees);
    const float half = std::numbers::pi_v<float> / 4.f;
    EXPECT_NEAR(d[0].rotation->x, std::sin(half), 1e-6);
    EXPECT_NEAR(d[0].rotation->w, std::cos(half), 1e-6);

    serial_options radians;
    radians.euler.degrees = false;
    radians.euler.order = core::math::euler_order::XYZ;
    const auto r = arm(text, radians);
    const auto expected = core::math::euler_rad_to_quat({90.f, 0.f, 0.f}, core::math::euler_order::XYZ);
    EXPECT_NEAR(r[0].rotation->x, expected.x, 1e-6);
    EXPECT_NEAR(r[0].rotation->w, expected.w, 1e-6);

    // The order composes the angles.
    serial_options zyx = degrees;
    zyx.euler.order = core::math::euler_order::ZYX;
    const auto o = arm(R"("commands": {"set_transform": {"transform": {"rotation": {"euler": {"x": 90, "y": 90, "z": 0}}}}})", zyx);
    const auto want = core::math::euler_rad_to_quat(
        {std::numbers::pi_v<float> / 2, std::numbers::pi_v<float> / 2, 0.f}, core::math::euler_order::ZYX);
    EXPECT_NEAR(o[0].rotation->y, want.y, 1e-6);
    EXPECT_NEAR(o[0].rotation->z, want.z, 1e-6);

    const auto identity = arm(R"("commands": {"set_transform": {"transform": {"rotation": {"w": 1, "x": 0, "y": 0, "z": 0}}}})", radians);
    EXPECT_EQ(*identity[0].rotation, glm::quat(1, 0, 0, 0));
}

TEST_F(V31Conversion, DeprecatedCommandNamesPublishEveryTime) {
    arm(R"("commands": {"set_angular_torque": {"torques": {"a0": 1}}})");
    arm(R"("commands": {"set_angular_torque": {"torques": {"a0": 1}}})");
    auto e = seen();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].envelope, R"({"name":"command-deprecated","category":"input","level":"warning",)"
                             R"("data":{"command":"`set_angular_torque`"},)"
                             R"("message":"Please use 'set_angular_torques'"})");
    EXPECT_TRUE(log.records().empty());

    const auto probes = arm(R"("commands": {"probe_cursor_position": {}, "probe_angular_position": {}})");
    EXPECT_EQ(types(probes), (std::vector<T>{T::probe_position, T::probe_position}));
    e = seen();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[2].envelope, e[3].envelope);
    EXPECT_NE(e[2].envelope.find("`probe_cursor_position` or `probe_angular_position`"), std::string::npos);
}

TEST_F(V31Conversion, DeprecatedNameEventsAreBoundedPerMessage) {
    std::string text = R"({"torvik3": [)";
    for (int i = 0; i < 500; ++i)
        text += std::string(i ? "," : "") + R"({"device_id": ")" + std::to_string(i) +
                R"(", "commands": {"probe_cursor_position": {}}})";
    text += "]}";
    const auto batch = v31(text);
    EXPECT_EQ(batch.torvik_commands.size(), 500u);
    EXPECT_EQ(seen_count("command-deprecated"), 32u);
}

TEST_F(V31Conversion, SessionBlock) {
    auto batch = v31(R"({"session": {"configure": {"basis": {"permutation": "ZXY"}, "profile": {"required_version": "1.2"},
                                                   "serialization": {"execute": false}, "zeta": {"a": 1}, "alpha": 2},
                                     "set_basis": {"permutation": "ZXY"}, "set_transform": {"transform": {"scale": {"x": 2}}},
                                     "unknown": {}}})");
    const auto& s = batch.session_commands;
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[0].type, S::configure_profile);
    EXPECT_EQ(s[0].required_version, "1.2");
    EXPECT_FALSE(s[0].name);
    EXPECT_EQ(s[1].type, S::configure_basis);
    EXPECT_FALSE(s[1].basis->is_deprecated());
    EXPECT_EQ(s[2].type, S::configure_serialization);
    EXPECT_EQ(s[2].flags, sc::no_execute);
    EXPECT_TRUE(s[2].serialization);
    EXPECT_EQ(s[3].type, S::unknown);
    EXPECT_EQ(s[4].type, S::set_basis);
    EXPECT_TRUE(s[4].basis->is_deprecated());
    EXPECT_EQ(s[5].type, S::set_transform);
    EXPECT_EQ(*s[5].scale, glm::vec3(2, 0, 0));
    EXPECT_EQ(batch.session_extra_commands,
              (std::vector<sc::extra_command>{{"alpha", "2"}, {"zeta", R"({"a": 1})"}}));
    EXPECT_EQ(missing("configure.profile"), 1u);
    const auto e = seen();
    EXPECT_EQ(e.at(1).envelope, R"({"name":"command-deprecated","category":"input","level":"warning",)"
                                R"("data":{"command":"session.set_basis"},"message":"Please use )"
                                R"('session.configure.basis' and check the new permutation format"})");
}

TEST_F(V31Conversion, SessionDeprecatedFieldsAndPresets) {
    auto batch = v31(R"({"session": {"set_coordinate_origin": {"coordinate_origin": "workspace_center"}}})");
    ASSERT_EQ(batch.session_commands.size(), 1u);
    EXPECT_EQ(batch.session_commands[0].type, S::set_config_preset);
    EXPECT_EQ(batch.session_commands[0].preset, device_config_preset_name::arm_front_centered);
    EXPECT_EQ(log.count("Command 'set_config_preset' uses deprecated field 'coordinate_origin'. Use 'preset' instead."), 1u);
    EXPECT_EQ(seen_count("command-deprecated"), 2u);

    batch = v31(R"({"session": {"configure": {"basis": {"basis": {"permutation": "YXZ"}}}}})");
    EXPECT_EQ(core::axes::to_string(batch.session_commands[0].basis->get_permutation()), "YXZ");
    EXPECT_EQ(log.count("Command 'configure.basis' uses deprecated field '{basis {permutation: <permutation>}}'. Use 'permutation' instead."), 1u);

    batch = v31(R"({"session": {"force_render_state": {}}})");
    EXPECT_EQ(batch.session_commands[0].type, S::force_render_full_state);

    struct preset_case {
        std::string wire;
        device_config_preset_name internal;
    };
    for (const auto& c : std::vector<preset_case>{
             {"defaults", device_config_preset_name::device_defaults},
             {"arm_front", device_config_preset_name::device_defaults},
             {"arm_front_centered", device_config_preset_name::arm_front_centered},
             {"led_front", device_config_preset_name::led_front},
             {"led_front_centered", device_config_preset_name::led_front_centered},
             {"custom", device_config_preset_name::custom},
             {"device_base", device_config_preset_name::device_defaults},
             {"workspace_center", device_config_preset_name::arm_front_centered}}) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(arm(R"("configure": {"preset": {"preset": ")" + c.wire + R"("}})")[0].preset, c.internal);
    }
}

TEST_F(V31Conversion, GripsAndModuleCommands) {
    const auto batch = v31(R"({
        "sarn_grip": [{"device_id": "g", "configure": {"basis": {"permutation": "XZY"}, "damping": {"scalar": 1},
                                                      "mount": {"transform": {"position": {"x": 1}}}},
                       "commands": {"probe_orientation": {}, "set_extension_data": {"extension_data": [1]}}}],
        "wireless_sarn_grip": [{"device_id": "w", "commands": {"set_extension_data": {}, "set_transform": {"transform": {}}},
                                "configure": {"lights": true}}],
        "torvik3": [{"device_id": "a", "commands": {"sdf": {"x": 1}}}, {"device_id": "a"}]})");
    using G = sc::sarn_grip_command_type;
    const auto& g = batch.sarn_grip_commands.at("g");
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(g[0].type, G::configure_basis);
    EXPECT_EQ(g[1].type, G::configure_mount);
    EXPECT_EQ(g[2].type, G::unknown);
    EXPECT_EQ(g[3].type, G::probe_orientation);
    EXPECT_EQ(batch.sarn_grip_extra_commands.at("g"),
              (std::vector<sc::extra_command>{{"set_extension_data", R"({"extension_data": [1]})"}}));
    using W = sc::wireless_sarn_grip_command_type;
    const auto& w = batch.wireless_sarn_grip_commands.at("w");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].type, W::set_transform);
    EXPECT_EQ(w[1].type, W::set_extension_data);
    EXPECT_FALSE(w[1].extension_data);
    EXPECT_EQ(log.count("Unable to parse 'set_extension_data' command"), 1u);
    EXPECT_EQ(batch.wireless_sarn_grip_configures.at("w"),
              (std::vector<sc::extra_command>{{"lights", "true"}}));
    // The later entry of a repeated id replaces the earlier one's lists.
    EXPECT_TRUE(batch.torvik_commands.at("a").empty());
    EXPECT_TRUE(batch.torvik_extra_commands.at("a").empty());
    EXPECT_EQ(seen_count("invalid-value"), 0u);
}

// The session manager reads every message into one batch, recycled in
// between: what a message converts to there is what it converts to alone,
// nothing of the message before it included, in either wire version.
TEST_F(V31Conversion, ARecycledBatchHoldsTheNextMessageAlone) {
    const struct {
        const char* name;
        version wire;
        const char* first;
        const char* next;
    } cases[] = {
        {"another device", version::v3_1,
         R"({"session_id": 3, "torvik3": [{"device_id": "12", "commands": {"set_cursor_force": {"vector": {"x": 1}}, "sdf": {"k": 1}},
                                           "configure": {"force_gate": {"gain": 0.5}, "sdf": {"on": true}}}]})",
         R"({"torvik3": [{"device_id": "13", "commands": {"probe_position": {}}}]})"},
        {"the same device without the value", version::v3_1,
         R"({"torvik3": [{"device_id": "12", "commands": {"set_cursor_force": {"execute": false, "vector": {"x": 1}}}}]})",
         R"({"torvik3": [{"device_id": "12", "commands": {"set_cursor_force": {}}}]})"},
        {"a transform with fewer parts", version::v3_1,
         R"({"torvik3": [{"device_id": "12", "commands": {"set_transform": {"transform": {"position": {"x": 1}, "rotation": {"w": 0, "x": 1}, "scale": {"x": 2}}, "pivot": {"position": {"y": 1}}}},
                          "configure": {"mount": {"pivot": {}, "transform": {"position": {"z": 3}}}}}]})",
         R"({"torvik3": [{"device_id": "12", "commands": {"set_transform": {"transform": {"position": {"y": 1}}}}}]})"},
        {"damping with one value less", version::v3_1,
         R"({"torvik3": [{"device_id": "12", "configure": {"damping": {"scalar": 1, "vector": {"x": 1}}}}]})",
         R"({"torvik3": [{"device_id": "12", "configure": {"damping": {"scalar": 2}}}]})"},
        {"session block", version::v3_1,
         R"({"session": {"configure": {"profile": {"name": "app", "required_version": ">=1"}, "basis": {"permutation": "ZXY"}, "lights": 1},
                         "serialization": {"euler": {"degrees": true}}, "force_render_full_state": {}}})",
         R"({"session": {"set_transform": {"transform": {"scale": {"x": 1}}}}})"},
        {"grips", version::v3_1,
         R"({"sarn_grip": [{"device_id": "g", "commands": {"probe_orientation": {}, "buzz": 1}, "configure": {"preset": {"preset": "custom"}}}],
             "wireless_sarn_grip": [{"device_id": "w", "commands": {"set_extension_data": {"extension_data": [1, 2, 3]}}}]})",
         R"({"wireless_sarn_grip": [{"device_id": "w", "commands": {"set_extension_data": {}}}]})"},
        {"a message that does not read", version::v3_1,
         R"({"torvik3": [{"device_id": "12", "commands": {"set_cursor_force": {"vector": {"x": 1}}}}]})",
         R"({"torvik3": [{"device_id": "12", "commands": )"},
        {"wire 3.0", version::v3_0,
         R"({"torvik3": {"12": [{"command": "set_cursor_force", "values": {"x": 1, "y": 0, "z": 0}}]},
             "sarn_grip": {"g": [{"command": "probe_orientation"}]}})",
         R"({"torvik3": {"13": [{"command": "probe_position"}]}, "sarn_grip": {"g": []}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto options = with(true, true);
        sc::system_commands alone;
        deserialize_commands(c.wire, c.next, alone, options);
        sc::system_commands reused;
        deserialize_commands(c.wire, c.first, reused, options);
        ASSERT_NE(test::describe(reused), test::describe(sc::system_commands{}));
        reused.recycle();
        EXPECT_EQ(test::describe(reused), test::describe(sc::system_commands{}));
        deserialize_commands(c.wire, c.next, reused, options);
        EXPECT_EQ(test::describe(reused), test::describe(alone));
    }
}

TEST_F(V31Conversion, InvalidPermutationLogsBehindAGatePerCommand) {
    for (int i = 0; i < 3; ++i) arm(R"("configure": {"basis": {"permutation": "bogus"}})");
    v31(R"({"session": {"configure": {"basis": {"permutation": "bogus"}}}})");
    EXPECT_EQ(log.count("invalid basis permutation"), 1u);  // both under configure.basis
    v31(R"({"session": {"set_basis": {"permutation": "XXY"}}})");
    EXPECT_EQ(log.count("invalid basis permutation"), 2u);
    now_ms += 30000;
    arm(R"("configure": {"basis": {"permutation": "bogus"}})");
    EXPECT_EQ(log.count("invalid basis permutation"), 3u);
}

TEST(V31Serializable, TransformForReplies) {
    serial_options o;
    auto p = v3_1::to_serializable(core::transform::identity(), o);
    ASSERT_TRUE(p.position && p.rotation && p.scale);
    EXPECT_EQ(*p.scale, glm::vec3(1));
    EXPECT_EQ(p.rotation->w, 1.f);
    EXPECT_FALSE(p.rotation->euler);
    o.preview.enabled = true;
    o.euler.output = true;
    p = v3_1::to_serializable(core::transform::identity(), o);
    EXPECT_TRUE(p.rotation->euler);
}

}  // namespace
}  // namespace korva::serialization::commands
