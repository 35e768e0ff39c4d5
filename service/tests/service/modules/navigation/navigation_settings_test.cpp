// The bubble and clutch settings records, their JSON forms, their validation,
// the process-wide defaults and the grip-binding helpers they share.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_serializer.hpp"
#include "core/settings.hpp"
#include "service/modules/navigation/bubble_navigation_settings.hpp"
#include "service/modules/navigation/clutch_navigation_settings.hpp"
#include "service/modules/navigation/grip_inputs.hpp"
#include "service/modules/navigation/navigation_types.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"

namespace korva::modules::navigation {
namespace {

using serializer = serialization::serializer<serialization::format::json>;
using report = service::events::invalid_value_event_data;
namespace primitives = core::math::sdf::sdf3::primitives;

navigation_input bind(grip_button path, bool prevent_default = false,
                      std::optional<core::json::raw_json> settings = std::nullopt) {
    return {path, prevent_default, std::move(settings)};
}

template <class T>
std::string text_of(const T& value) {
    std::string out;
    serializer::serialize(value, out);
    return out;
}

template <class T>
core::json::error_code read_error(std::string_view text, T& value) {
    return core::json::read(text, value).code;
}

TEST(BubbleNavigationSettings, DefaultsMatchTheProcessWideRecordAndAreValid) {
    const bubble_navigation_settings fresh;
    EXPECT_EQ(text_of(fresh), text_of(bubble_navigation_defaults()));
    report out;
    EXPECT_TRUE(fresh.is_valid(out));
    EXPECT_EQ(out.context, "navigation_settings");
    EXPECT_EQ(fresh.shape.primitive, primitives::primitive::rounded_box);
    EXPECT_EQ(fresh.shape.parameters.b, glm::vec3(0.05f, 0.02f, 0.03f));
    EXPECT_EQ(fresh.shape.parameters.r, 0.01f);
    EXPECT_EQ(fresh.avatar_boundary.primitive, primitives::primitive::sphere);
    EXPECT_EQ(fresh.avatar_boundary.parameters.r, 0.1f);
}

TEST(BubbleNavigationSettings, WritesItsTwentyMembersInOrder) {
    bubble_navigation_settings s;
    // The shape writes itself (its own writer's number form).
    EXPECT_EQ(primitives::detail::json_text(s.shape).substr(0, 45),
              R"({"primitive":"rounded_box","parameters":{"b":)");
    EXPECT_EQ(text_of(s),
              R"({"center":{"position":{"x":0,"y":0,"z":0},"relative":true,"follow":false,"speed":0.02},)"
              R"("shape":)" + primitives::detail::json_text(s.shape) + "," +
              R"("velocity_zone_width":0.03,"max_velocity":0.5,"velocity_ease":"quadratic_in",)"
              R"("reset_velocity_on_entry":true,"bump_width":0.005,"bump_stiffness":200,"spring_inner":0,)"
              R"("spring_surface":10,"spring_outer":15,"wall_stiffness":700,"damping_inner":0.1,)"
              R"("damping_surface":4,"damping_outer":7,"rotation_enabled":false,"scale_enabled":false,)"
              R"("collision_detection":{"enabled":true,"force_threshold":1,"inflate_ratio":2,"exit_ratio":0.7}})");
    s.engaged = false;
    s.inputs.emplace();
    EXPECT_TRUE(text_of(s).starts_with(R"({"engaged":false,"inputs":[],"center":)")) << text_of(s);
    EXPECT_EQ(fmt::format("{}", s), text_of(s));
}

TEST(BubbleNavigationSettings, ReadsInPlaceAndStopsAtTheFirstError) {
    using core::json::error_code;
    struct {
        const char* body;
        error_code error;
    } cases[] = {
        {R"({})", error_code::none},
        {R"({"velocity_ease":"nope"})", error_code::unexpected_enum},
        {R"({"velocity_ease":3})", error_code::expected_quote},
        {R"({"scale_enabled":null})", error_code::expected_true_or_false},
        {R"({"center":null})", error_code::expected_brace},
        {R"({"max_velocity":2,"bump_width":true})", error_code::parse_number_failure},
        {"", error_code::no_read_input},
        {"[1]", error_code::expected_brace},
        {R"({"shape":null})", error_code::none},
        {R"({"shape":5})", error_code::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        bubble_navigation_settings s;
        EXPECT_EQ(read_error(c.body, s), c.error);
    }

    bubble_navigation_settings s;
    ASSERT_EQ(read_error(R"({"max_velocity":2,"bump_width":true})", s),
              core::json::error_code::parse_number_failure);
    EXPECT_EQ(s.max_velocity, 2.f);

    bubble_navigation_settings partial;
    ASSERT_EQ(read_error(R"({"center":{"speed":0.5}})", partial), core::json::error_code::none);
    bubble_navigation_settings expected;
    expected.center.speed = 0.5f;
    EXPECT_EQ(text_of(partial), text_of(expected));

    bubble_navigation_settings skipped;
    ASSERT_EQ(read_error(R"({"other":[1,{"a":[2]},3],"max_velocity":1})", skipped),
              core::json::error_code::none);
    EXPECT_EQ(skipped.max_velocity, 1.f);
}

TEST(BubbleNavigationSettings, OptionalMembersAndShapes) {
    bubble_navigation_settings s;
    ASSERT_EQ(read_error(R"({"engaged":true})", s), core::json::error_code::none);
    EXPECT_EQ(s.engaged, true);
    ASSERT_EQ(read_error(R"({"engaged":null,"inputs":[]})", s), core::json::error_code::none);
    EXPECT_FALSE(s.engaged);
    ASSERT_TRUE(s.inputs);
    EXPECT_TRUE(s.inputs->empty());
    ASSERT_EQ(read_error(R"({"inputs":null})", s), core::json::error_code::none);
    EXPECT_FALSE(s.inputs);

    bubble_navigation_settings r;
    ASSERT_EQ(read_error(R"({"shape":{"parameters":{"r":0.02}}})", r), core::json::error_code::none);
    EXPECT_EQ(r.shape.primitive, primitives::primitive::rounded_box);
    EXPECT_EQ(r.shape.parameters.r, 0.02f);
    EXPECT_EQ(r.shape.parameters.b, glm::vec3(0.5f));
    bubble_navigation_settings e;
    ASSERT_EQ(read_error(R"({"shape":{}})", e), core::json::error_code::none);
    EXPECT_EQ(e.shape.parameters.b, glm::vec3(0.5f));
    EXPECT_EQ(e.shape.parameters.r, 0.1f);
}

TEST(BubbleNavigationSettings, ValidationReportsTheFirstBrokenRule) {
    using S = bubble_navigation_settings;
    struct {
        const char* name;
        void (*change)(S&);
        const char* field;  // nullptr: valid
        const char* reason;
    } cases[] = {
        {"zone width", [](S& s) { s.velocity_zone_width = 0; }, "velocity_zone_width",
         "must be greater than 0."},
        {"negative bump", [](S& s) { s.bump_width = -0.001f; }, "bump_width", "must be non-negative."},
        {"bump as wide as the zone", [](S& s) { s.bump_width = s.velocity_zone_width; },
         "bump_width", "must be less than velocity_zone_width."},
        {"max velocity", [](S& s) { s.max_velocity = 0; }, "max_velocity", "must be greater than 0."},
        {"bump stiffness", [](S& s) { s.bump_stiffness = -1; }, "bump_stiffness",
         "must be non-negative."},
        {"springs out of order", [](S& s) { s.spring_surface = 20; }, "spring_inner",
         "must be non-negative and ordered: center <= surface <= outer."},
        {"wall", [](S& s) { s.wall_stiffness = -1; }, "wall_stiffness", "must be non-negative."},
        {"dampings out of order", [](S& s) { s.damping_inner = 5; }, "damping_inner",
         "must be non-negative and ordered: center <= surface <= outer."},
        {"threshold", [](S& s) { s.collision_detection.force_threshold = 0; },
         "collision_detection.force_threshold", "must be greater than 0."},
        {"inflate ratio", [](S& s) { s.collision_detection.inflate_ratio = 0.99f; },
         "collision_detection.inflate_ratio", "must be greater than or equal to 1."},
        {"inflate ratio 1", [](S& s) { s.collision_detection.inflate_ratio = 1; }, nullptr, ""},
        {"exit ratio 1", [](S& s) { s.collision_detection.exit_ratio = 1; }, nullptr, ""},
        {"exit ratio 0", [](S& s) { s.collision_detection.exit_ratio = 0; },
         "collision_detection.exit_ratio", "must be in the range (0, 1]."},
        {"center speed", [](S& s) { s.center.speed = -1; }, "center.speed", "must be non-negative."},
        {"transition", [](S& s) { s.workspace_transition_speed = -1; }, "workspace_transition_speed",
         "must be non-negative."},
        {"duplicate before unbound",
         [](S& s) {
             s.inputs = {bind(grip_button::a), bind(grip_button::none), bind(grip_button::a)};
         },
         "inputs.path", "duplicate button binding."},
        {"unbound", [](S& s) { s.inputs = {bind(grip_button::none)}; }, "inputs.path",
         "every mapping entry must bind a button (a | b | c | primary)."},
        {"c and primary", [](S& s) { s.inputs = {bind(grip_button::c), bind(grip_button::primary)}; },
         nullptr, ""},
        {"patch not an object",
         [](S& s) { s.inputs = {bind(grip_button::a, false, core::json::raw_json{"[1,2]"})}; },
         "inputs.settings", "must be a JSON object."},
        {"patch of a number",
         [](S& s) { s.inputs = {bind(grip_button::a, false, core::json::raw_json{"5"})}; },
         "inputs.settings", "must be a JSON object."},
        {"patch of the bindings",
         [](S& s) { s.inputs = {bind(grip_button::a, false, core::json::raw_json{R"({"inputs":[]})"})}; },
         "inputs.settings", "'inputs' is not patchable per input."},
        {"patch of the shape",
         [](S& s) { s.inputs = {bind(grip_button::a, false, core::json::raw_json{R"({"shape":{}})"})}; },
         "inputs.settings", "'shape' is not patchable per input."},
        {"patch of the wrong type",
         [](S& s) {
             s.inputs = {bind(grip_button::a, false, core::json::raw_json{R"({"max_velocity":"x"})"})};
         },
         "inputs.settings", "failed to apply over the mode settings."},
        {"patch breaking a rule",
         [](S& s) {
             s.inputs = {bind(grip_button::a, false, core::json::raw_json{R"({"max_velocity":0})"})};
         },
         "max_velocity", "must be greater than 0."},
        {"empty patch", [](S& s) { s.inputs = {bind(grip_button::a, false, core::json::raw_json{"{}"})}; },
         nullptr, ""},
    };
    test::log_capture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        S s;
        c.change(s);
        report out;
        EXPECT_EQ(s.is_valid(out), c.field == nullptr);
        EXPECT_EQ(out.context, "navigation_settings");
        if (c.field) {
            EXPECT_EQ(out.field, c.field);
            EXPECT_EQ(out.reason, c.reason);
        }
    }
}

TEST(BubbleNavigationSettings, RegistryWritesReachTheProcessWideRecord) {
    test::setting_reset reset({"features/navigation/bubble/collision_detection/exit_ratio",
                               "features/navigation/bubble/collision_detection/force_threshold",
                               "features/navigation/bubble/center/position",
                               "features/navigation/bubble/enabled"});
    ASSERT_TRUE(core::settings::apply_json("features/navigation/bubble/collision_detection/exit_ratio", "2"));
    EXPECT_EQ(bubble_navigation_defaults().collision_detection.exit_ratio, 1.f);
    ASSERT_TRUE(core::settings::apply_json(
        "features/navigation/bubble/collision_detection/force_threshold", "0"));
    report out;
    EXPECT_FALSE(bubble_navigation_defaults().is_valid(out));
    EXPECT_EQ(out.field, "collision_detection.force_threshold");
    ASSERT_TRUE(core::settings::apply_json("features/navigation/bubble/center/position",
                                           R"({"x":1,"y":2,"z":3})"));
    EXPECT_EQ(bubble_navigation_defaults().center.position, glm::vec3(1, 2, 3));
    ASSERT_TRUE(core::settings::apply_json("features/navigation/bubble/enabled", "false"));
    EXPECT_FALSE(bubble_feature_enabled());
    EXPECT_TRUE(clutch_feature_enabled());
}

TEST(ClutchNavigationSettings, WritesAndReadsItsSevenKeys) {
    clutch_navigation_settings s;
    EXPECT_EQ(text_of(s),
              R"({"engaged":false,"motion_scale":0,"components":"position","force_scale":1,)"
              R"("live":false,"sarn_grip":{"transform_workspace":true}})");
    EXPECT_EQ(fmt::format("{}", s), text_of(s));
    using core::json::error_code;
    struct {
        const char* body;
        error_code error;
    } cases[] = {
        {R"({"components":"Both"})", error_code::unexpected_enum},
        {R"({"components":2})", error_code::expected_quote},
        {R"({"live":1})", error_code::expected_true_or_false},
        {R"({"unknown":{"x":[1]},"force_scale":0.5})", error_code::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        clutch_navigation_settings r;
        EXPECT_EQ(read_error(c.body, r), c.error);
    }
    clutch_navigation_settings r;
    ASSERT_EQ(read_error(R"({"force_scale":0.5,"inputs":[{"path":"a"}]})", r), error_code::none);
    clutch_navigation_settings expected;
    expected.force_scale = 0.5f;
    expected.inputs = {bind(grip_button::a)};
    EXPECT_EQ(text_of(r), text_of(expected));
    ASSERT_EQ(read_error(R"({"inputs":null})", r), error_code::none);
    EXPECT_EQ(text_of(r).find("inputs"), std::string::npos);
}

TEST(ClutchNavigationSettings, ScalesAreHeldToTheMaxima) {
    test::setting_reset reset({"features/navigation/clutch/max_motion_scale",
                               "features/navigation/clutch/max_force_scale"});
    const float inf = std::numeric_limits<float>::infinity();
    struct {
        float motion, force;
        const char* field;
        const char* reason;
    } cases[] = {
        {1.f, 2.f, nullptr, nullptr},
        {-0.f, 0.f, nullptr, nullptr},
        {1.0001f, 1.f, "motion_scale",
         "must be in the range [0, 1] (features/navigation/clutch/max_motion_scale)."},
        {1.f, 2.0001f, "force_scale",
         "must be in the range [0, 2] (features/navigation/clutch/max_force_scale)."},
        {std::nanf(""), 1.f, "motion_scale",
         "must be in the range [0, 1] (features/navigation/clutch/max_motion_scale)."},
        {0.f, inf, "force_scale",
         "must be in the range [0, 2] (features/navigation/clutch/max_force_scale)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.motion);
        clutch_navigation_settings s;
        s.motion_scale = c.motion;
        s.force_scale = c.force;
        report out;
        EXPECT_EQ(s.is_valid(out), c.field == nullptr);
        EXPECT_EQ(out.context, "clutch_settings");
        if (c.field) {
            EXPECT_EQ(out.field, c.field);
            EXPECT_EQ(out.reason, c.reason);
        }
    }
    ASSERT_TRUE(core::settings::apply_json("features/navigation/clutch/max_motion_scale", "4"));
    clutch_navigation_settings s;
    s.motion_scale = 3;
    report out;
    EXPECT_TRUE(s.is_valid(out));
    s.motion_scale = 5;
    EXPECT_FALSE(s.is_valid(out));
    EXPECT_EQ(out.reason, "must be in the range [0, 4] (features/navigation/clutch/max_motion_scale).");
}

TEST(ClutchNavigationSettings, BindingsAndTheirPatches) {
    test::log_capture quiet;
    struct {
        std::vector<navigation_input> inputs;
        const char* field;
        const char* reason;
    } cases[] = {
        {{bind(grip_button::c), bind(grip_button::primary)}, nullptr, nullptr},
        {{bind(grip_button::a), bind(grip_button::a)}, "inputs.path", "duplicate button binding."},
        {{bind(grip_button::a, false, core::json::raw_json{R"({"inputs":[]})"})}, "inputs.settings",
         "'inputs' is not patchable per input."},
        {{bind(grip_button::a, false, core::json::raw_json{R"({"engaged":true})"})}, "inputs.settings",
         "'engaged' is not patchable per input."},
        {{bind(grip_button::a, false, core::json::raw_json{R"({"shape":{}})"})}, nullptr, nullptr},
        {{bind(grip_button::a, false, core::json::raw_json{R"({"motion_scale":3})"})}, "motion_scale",
         "must be in the range [0, 1] (features/navigation/clutch/max_motion_scale)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text_of(c.inputs));
        clutch_navigation_settings s;
        s.inputs = c.inputs;
        report out;
        EXPECT_EQ(s.is_valid(out), c.field == nullptr);
        if (c.field) {
            EXPECT_EQ(out.field, c.field);
            EXPECT_EQ(out.reason, c.reason);
            EXPECT_EQ(out.context, "clutch_settings");
        }
    }
}

TEST(NavigationInputs, JsonFormOfBindingLists) {
    std::vector<navigation_input> list{bind(grip_button::a, true, core::json::raw_json{"{}"})};
    ASSERT_EQ(read_error(R"([{"path":"b"}])", list), core::json::error_code::none);
    EXPECT_EQ(text_of(list), R"([{"path":"b","prevent_default":true,"settings":{}}])");
    ASSERT_EQ(read_error(R"([{"path":"b","settings":null},{"path":"primary"}])", list),
              core::json::error_code::none);
    EXPECT_EQ(text_of(list),
              R"([{"path":"b","prevent_default":true},{"path":"primary","prevent_default":false}])");
    ASSERT_EQ(read_error("[]", list), core::json::error_code::none);
    EXPECT_TRUE(list.empty());
    for (const char* bad : {R"([{"path":"d"}])", R"([{"path":2}])", "[3]",
                            R"([{"path":"a","prevent_default":"yes"}])"}) {
        SCOPED_TRACE(bad);
        std::vector<navigation_input> l;
        EXPECT_NE(read_error(bad, l), core::json::error_code::none);
    }
}

TEST(NavigationInputs, HeldButtonsAndMaskBitsByGripKind) {
    using g = grip_button;
    struct {
        g path;
        bool a, b, c, wired;
        bool wireless_held, wired_held;
    } held[] = {
        {g::none, true, true, true, true, false, false},
        {g::a, true, false, false, true, true, false},
        {g::b, false, true, false, true, true, false},
        {g::c, false, false, true, true, true, false},
        {g::primary, false, false, true, true, true, true},
        {g::primary, true, true, false, false, false, false},
    };
    for (const auto& h : held) {
        SCOPED_TRACE(static_cast<int>(h.path));
        EXPECT_EQ(grip_inputs::held_wireless(h.path, h.a, h.b, h.c), h.wireless_held);
        EXPECT_EQ(grip_inputs::held_wired(h.path, h.wired), h.wired_held);
    }
    struct {
        std::vector<navigation_input> list;
        std::uint8_t wireless, wired;
    } masks[] = {
        {{bind(g::primary, true)}, 0x04, 0x08},
        {{bind(g::a, true), bind(g::b, false)}, 0x01, 0x00},
        {{bind(g::a, true)}, 0x01, 0x00},
        {{bind(g::c, true), bind(g::b, true)}, 0x06, 0x00},
        {{}, 0x00, 0x00},
    };
    for (const auto& m : masks) {
        SCOPED_TRACE(text_of(m.list));
        EXPECT_EQ(grip_inputs::mask_bits_wireless(m.list), m.wireless);
        EXPECT_EQ(grip_inputs::mask_bits_wired(m.list), m.wired);
    }
}

TEST(NavigationInputs, PerBindingPatchesApplyOverTheModeSettings) {
    bubble_navigation_settings base;
    base.inputs = {bind(grip_button::a)};
    base.max_velocity = 0.7f;
    bubble_navigation_settings out;
    ASSERT_TRUE(apply_input_settings(base, "{}", out));
    EXPECT_FALSE(out.inputs);
    base.inputs.reset();
    EXPECT_EQ(text_of(out), text_of(base));
    ASSERT_TRUE(apply_input_settings(base, R"({"collision_detection":{"enabled":false}})", out));
    EXPECT_FALSE(out.collision_detection.enabled);
    EXPECT_EQ(out.collision_detection.force_threshold, 1.f);
    EXPECT_EQ(out.max_velocity, 0.7f);
    test::log_capture log;
    EXPECT_FALSE(apply_input_settings(base, R"({"max_velocity":[]})", out));
    std::size_t errors = 0;
    for (const auto& r : log.records()) errors += r.severity == core::log::severity::ERROR;
    EXPECT_GE(errors, 1u);
}

TEST(NavigationConfigureCommand, ReadsOverTheDefaults) {
    using core::json::error_code;
    {
        navigation_configure_cmd cmd;
        ASSERT_EQ(read_error(R"({"mode":"bubble","bubble":{"max_velocity":0.3},"x":[1]})", cmd),
                  error_code::none);
        EXPECT_EQ(cmd.mode, navigation_mode::bubble);
        ASSERT_TRUE(cmd.bubble);
        auto expected = bubble_navigation_defaults();
        expected.max_velocity = 0.3f;
        EXPECT_EQ(text_of(*cmd.bubble), text_of(expected));
        EXPECT_FALSE(cmd.clutch);
    }
    {
        test::setting_reset reset({"features/navigation/clutch/force_scale"});
        ASSERT_TRUE(core::settings::apply_json("features/navigation/clutch/force_scale", "0.5"));
        navigation_configure_cmd cmd;
        ASSERT_EQ(read_error(R"({"mode":"clutch","clutch":{"live":true}})", cmd), error_code::none);
        ASSERT_TRUE(cmd.clutch);
        EXPECT_TRUE(cmd.clutch->live);
        EXPECT_EQ(cmd.clutch->force_scale, 1.f);
    }
    {
        navigation_configure_cmd cmd;
        ASSERT_EQ(read_error(R"({"bubble":null,"bubble":{"max_velocity":0.3}})", cmd), error_code::none);
        EXPECT_EQ(cmd.bubble->max_velocity, 0.3f);
    }
    struct {
        const char* body;
        error_code error;
    } cases[] = {
        {R"({"mode":"Bubble"})", error_code::unexpected_enum},
        {R"({"mode":1})", error_code::expected_quote},
        {R"({"execute":"no"})", error_code::expected_true_or_false},
        {R"({"execute":null,"mode":"disabled"})", error_code::none},
        {"", error_code::no_read_input},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        navigation_configure_cmd cmd;
        EXPECT_EQ(read_error(c.body, cmd), c.error);
    }
}

TEST(NavigationRecords, StatusStateAndConfigOutputs) {
    EXPECT_EQ(text_of(navigation_status_output{navigation_mode::bubble, true}),
              R"({"mode":"bubble","engaged":true})");
    EXPECT_EQ(text_of(navigation_status_output{navigation_mode::disabled, std::nullopt}),
              R"({"mode":"disabled"})");
    EXPECT_EQ(text_of(navigation_state_output{}), "{}");
    EXPECT_EQ(text_of(navigation_state_output{bubble_state_output{{0.5f, 0, -1}, 0.25f}}),
              R"({"bubble":{"center":{"x":0.5,"y":0,"z":-1},"collision_extra_inflate":0.25}})");
    EXPECT_EQ(text_of(navigation_config_output{}), "{}");
    EXPECT_EQ(mode_name(navigation_mode::bubble), "bubble");
    EXPECT_EQ(mode_name(navigation_mode::clutch), "clutch");
    EXPECT_EQ(mode_name(navigation_mode::disabled), "unknown");
}

}  // namespace
}  // namespace korva::modules::navigation
