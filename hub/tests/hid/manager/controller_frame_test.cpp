#include "hid/manager/controller_frame.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include "framework/ordered_json.hpp"

#include "hid/manager/recorded_snapshots.hpp"
#include "views/views_hid_debug.hpp"

namespace controller_frame_test {

namespace m = device_manager::hid::manager;
using Kind = m::ControllerFrameError::Kind;

std::string snapshot(const std::string& arm_state, const std::string& grip_state) {
    return R"({"torvik3":[{"device_id":"1","state":)" + arm_state + R"(}],"wireless_sarn_grip":[{"device_id":"2","state":)" +
           grip_state + "}]}";
}
const std::string good_arm = R"({"cursor_position":{"x":0.1,"y":0,"z":0.2},"cursor_velocity":{"x":1,"y":0,"z":0}})";
const std::string good_grip = R"({"orientation":{"x":0,"y":0,"z":0,"w":1},"buttons":{"a":false,"b":true,"c":false}})";

m::FrameResult parse(const std::string& text, float yaw = 0, bool was_slow = false, m::SpeedFilter filter = {},
                     float threshold = 0.25f) {
    m::FrameReader reader;
    return reader.parse_text(text, was_slow, filter, yaw, threshold);
}

void expect_vec(glm::vec3 v, glm::vec3 want, float tol = 1e-6f) {
    EXPECT_NEAR(v.x, want.x, tol);
    EXPECT_NEAR(v.y, want.y, tol);
    EXPECT_NEAR(v.z, want.z, tol);
}

TEST(ControllerFrame, ReadsTheMixedObjectAndArrayForms) {
    struct Case {
        const char* name;
        std::string arm, grip;
        glm::vec3 position, velocity;
    };
    const Case cases[] = {
        {"objects, keys in any order, extra key", R"({"cursor_position":[0.1,0,0.2],"button":1,"cursor_velocity":{"z":0,"y":0,"x":1}})",
         good_grip, {0.1f, 0, 0.2f}, {1, 0, 0}},
        {"positional record", "[[1,2,3],[4,5,6]]", good_grip, {1, 2, 3}, {4, 5, 6}},
        {"positional grip", good_arm, R"([[1,0,0,0],[false,false,false]])", {0.1f, 0, 0.2f}, {1, 0, 0}},
        {"integers", R"({"cursor_position":{"x":2,"y":-3,"z":0},"cursor_velocity":[0,0,0]})", good_grip, {2, -3, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = parse(snapshot(c.arm, c.grip));
        ASSERT_TRUE(r.frame) << r.error->message();
        expect_vec(r.frame->cursor_position, c.position);
        expect_vec(r.frame->cursor_velocity, c.velocity);
    }
}

TEST(ControllerFrame, RefusesWhatDoesNotRead) {
    struct Case {
        const char* name;
        std::string text;
        Kind kind;
        const char* key;
    };
    const std::string arm = R"({"torvik3":[{"state":)" + good_arm + "}]";
    const Case cases[] = {
        {"not an object", "[1,2]", Kind::MissingDevice, "torvik3"},
        {"arm an object", R"({"torvik3":{"state":{}},"wireless_sarn_grip":[]})", Kind::MissingDevice, "torvik3"},
        {"arm empty, grip broken too", R"({"torvik3":[],"wireless_sarn_grip":7})", Kind::MissingDevice, "torvik3"},
        {"arm of numbers", R"({"torvik3":[1,2]})", Kind::MissingDevice, "torvik3"},
        {"first arm without state, second good", R"({"torvik3":[{"id":1},{"state":)" + good_arm + "}]}",
         Kind::MissingDevice, "torvik3"},
        {"no grip", arm + "}", Kind::MissingDevice, "wireless_sarn_grip"},
        {"grip without state", arm + R"(,"wireless_sarn_grip":[{}]})", Kind::MissingDevice, "wireless_sarn_grip"},
        {"no velocity", snapshot(R"({"cursor_position":[0,0,0]})", good_grip), Kind::InvalidState, "torvik3"},
        {"position twice", snapshot(R"({"cursor_position":[0,0,0],"cursor_position":[0,0,0],"cursor_velocity":[0,0,0]})", good_grip),
         Kind::InvalidState, "torvik3"},
        {"record too short", snapshot("[[1,2,3]]", good_grip), Kind::InvalidState, "torvik3"},
        {"record too long", snapshot("[[1,2,3],[4,5,6],[7,8,9]]", good_grip), Kind::InvalidState, "torvik3"},
        {"vector too short", snapshot(R"({"cursor_position":[1,2],"cursor_velocity":[0,0,0]})", good_grip),
         Kind::InvalidState, "torvik3"},
        {"string z", snapshot(R"({"cursor_position":{"x":1,"y":2,"z":"3"},"cursor_velocity":[0,0,0]})", good_grip),
         Kind::InvalidState, "torvik3"},
        {"buttons 1/0", snapshot(good_arm, R"({"orientation":[1,0,0,0],"buttons":{"a":1,"b":0,"c":0}})"),
         Kind::InvalidState, "wireless_sarn_grip"},
        {"1e39", snapshot(R"({"cursor_position":[1e39,0,0],"cursor_velocity":[0,0,0]})", good_grip), Kind::InvalidState,
         "torvik3"},
        {"-1e39", snapshot(good_arm, R"({"orientation":[1,-1e39,0,0],"buttons":[true,true,true]})"), Kind::InvalidState,
         "wireless_sarn_grip"},
        {"a speed past the float range", snapshot(R"({"cursor_position":[0,0,0],"cursor_velocity":[3e38,3e38,0]})", good_grip),
         Kind::InvalidState, "torvik3"},
        {"not JSON", "{\"torvik3\":", Kind::InvalidState, "torvik3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = parse(c.text);
        ASSERT_FALSE(r.frame);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind, c.kind) << r.error->message();
        EXPECT_EQ(r.error->key, c.key);
        if (c.kind == Kind::InvalidState) EXPECT_FALSE(r.error->reason.empty());
    }
}

TEST(ControllerFrame, IgnoresWhatItDoesNotRead) {
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    const std::string text = R"({"other":)" + std::string(200, '[') + std::string(200, ']') +
                             R"(,"torvik3":[{"state":)" + good_arm + R"(},{"broken":true}],"wireless_sarn_grip":[{"state":)" +
                             good_grip + "}, 5]}";
    EXPECT_TRUE(parse(text).frame);
    // Past the reader's depth a text is refused as a whole, not half read.
    const auto r = parse(R"({"x":)" + deep + R"(,"torvik3":[{"state":)" + good_arm + "}]}");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, Kind::InvalidState);
}

TEST(ControllerFrame, ReadsTheSnapshotsTheServiceSends) {
    const auto start = hub_test::recorded_snapshots("session_start.json");
    const auto stroke = hub_test::recorded_snapshots("stroke.jsonl");
    ASSERT_EQ(start.size(), 1u);
    ASSERT_EQ(stroke.size(), hub_test::stroke_lifted + 1);
    // The session's first snapshot, with the devices' configurations, reads too.
    const auto first = parse(start[0]);
    ASSERT_TRUE(first.frame) << first.error->message();

    struct Case {
        std::size_t line;
        glm::vec3 position, velocity;
    };
    const Case cases[] = {
        {hub_test::stroke_above, {0, 0, 0.001f}, {0, 0, -0.05f}},
        {hub_test::stroke_into, {0, 0, -0.002f}, {0, 0, -0.05f}},
        {hub_test::stroke_along, {0.001f, 0, -0.002f}, {0.05f, 0, 0}},
        {hub_test::stroke_lifted - 1, {0.01f, 0, -0.002f}, {0.05f, 0, 0}},
        {hub_test::stroke_lifted, {0.01f, 0, 0.005f}, {0, 0, 0.05f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto r = parse(stroke[c.line]);
        ASSERT_TRUE(r.frame) << r.error->message();
        expect_vec(r.frame->cursor_position, c.position);
        expect_vec(r.frame->cursor_velocity, c.velocity);
        for (int k = 0; k < 3; ++k) expect_vec(r.frame->orientation[k], glm::mat3(1.0f)[k], 1e-4f);
        EXPECT_EQ(r.frame->buttons, m::VaveRodeButtons{});
    }
}

// The bad inputs, each written from a recorded snapshot.
TEST(ControllerFrame, RefusesWhatARecordedSnapshotBecomesWhenSpoilt) {
    const auto stroke = hub_test::recorded_snapshots("stroke.jsonl");
    ASSERT_FALSE(stroke.empty());
    const std::string good = stroke[hub_test::stroke_along];
    ASSERT_TRUE(parse(good).frame);
    using Json = device_manager::ordered_json;
    const auto edited = [&](auto edit) {
        auto j = Json::parse(good);
        edit(j);
        return j.dump();
    };
    // The text with `what` replaced once.
    const auto replaced = [&](const std::string& what, const std::string& with) {
        auto t = good;
        const auto at = t.find(what);
        EXPECT_NE(at, std::string::npos) << what;
        return at == std::string::npos ? t : t.replace(at, what.size(), with);
    };
    struct Case {
        const char* name;
        std::string text;
        Kind kind;
        const char* key;
    };
    const std::string pos = R"("cursor_position":)";
    const Case cases[] = {
        {"not an object", "[" + good + "]", Kind::MissingDevice, "torvik3"},
        {"the arm an object", edited([](Json& j) { j["torvik3"] = j["torvik3"][0]; }), Kind::MissingDevice, "torvik3"},
        {"no arm entry", edited([](Json& j) { j["torvik3"] = Json::array(); }), Kind::MissingDevice, "torvik3"},
        {"arm entries of numbers", edited([](Json& j) { j["torvik3"] = {1, 2}; }), Kind::MissingDevice, "torvik3"},
        {"no arm state", edited([](Json& j) { j["torvik3"][0].erase("state"); }), Kind::MissingDevice, "torvik3"},
        {"no grip", edited([](Json& j) { j.erase("wireless_sarn_grip"); }), Kind::MissingDevice, "wireless_sarn_grip"},
        {"a string for a number", edited([](Json& j) { j["torvik3"][0]["state"]["cursor_position"]["x"] = "0.001"; }),
         Kind::InvalidState, "torvik3"},
        {"a vector too short", edited([](Json& j) { j["torvik3"][0]["state"]["cursor_velocity"] = {1, 2}; }),
         Kind::InvalidState, "torvik3"},
        {"a vector too long", edited([](Json& j) { j["torvik3"][0]["state"]["cursor_velocity"] = {1, 2, 3, 4}; }),
         Kind::InvalidState, "torvik3"},
        {"a quaternion too short",
         edited([](Json& j) { j["wireless_sarn_grip"][0]["state"]["orientation"] = {1, 0, 0}; }), Kind::InvalidState,
         "wireless_sarn_grip"},
        {"the position twice", replaced(pos, pos + "[0,0,0]," + pos), Kind::InvalidState, "torvik3"},
        {"1e39", edited([](Json& j) { j["torvik3"][0]["state"]["cursor_position"]["y"] = 1e39; }), Kind::InvalidState,
         "torvik3"},
        {"-1e39", edited([](Json& j) { j["wireless_sarn_grip"][0]["state"]["orientation"]["x"] = -1e39; }),
         Kind::InvalidState, "wireless_sarn_grip"},
        {"a button of 1", edited([](Json& j) { j["wireless_sarn_grip"][0]["state"]["buttons"]["a"] = 1; }),
         Kind::InvalidState, "wireless_sarn_grip"},
        // Past the reader's depth the whole text is refused, nothing half read.
        {"10,000 nested arrays under an ignored key",
         replaced("{", R"({"ignored":)" + std::string(10000, '[') + std::string(10000, ']') + ","), Kind::InvalidState,
         "torvik3"},
        {"cut short", good.substr(0, good.size() / 2), Kind::InvalidState, "torvik3"},
    };
    m::FrameReader reader;  // one reader throughout, as the manager keeps it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = reader.parse_text(c.text, false, {}, 0, 0.25f);
        ASSERT_FALSE(r.frame);
        EXPECT_EQ(r.error->kind, c.kind) << r.error->message();
        EXPECT_EQ(r.error->key, c.key);
        if (c.kind == Kind::InvalidState) EXPECT_FALSE(r.error->reason.empty());
        ASSERT_TRUE(reader.parse_text(good, false, {}, 0, 0.25f).frame) << "a good text after it";
    }
}

TEST(ControllerFrame, OrientationsBecomeMatrices) {
    struct Case {
        const char* name;
        std::string orientation;
        glm::vec3 c0, c1, c2;
    };
    const Case cases[] = {
        {"positional identity", "[1,0,0,0]", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"keyed identity", R"({"x":0,"y":0,"z":0,"w":1})", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"half turn about x", R"({"x":1,"y":0,"z":0,"w":0})", {1, 0, 0}, {0, -1, 0}, {0, 0, -1}},
        {"not normalised", "[2,0,0,0]", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = parse(snapshot(good_arm, R"({"orientation":)" + c.orientation + R"(,"buttons":[false,false,false]})"));
        ASSERT_TRUE(r.frame);
        EXPECT_EQ(r.frame->orientation[0], c.c0);
        EXPECT_EQ(r.frame->orientation[1], c.c1);
        EXPECT_EQ(r.frame->orientation[2], c.c2);
    }
}

TEST(ControllerFrame, TurnsIntoTheDeskFrameAndFindsTheGripEnd) {
    const auto r = parse(snapshot(R"({"cursor_position":[1,0,0.2],"cursor_velocity":[0,2,0]})", good_grip), 90);
    ASSERT_TRUE(r.frame);
    expect_vec(r.frame->cursor_position, {0, -1, 0.2f});
    expect_vec(r.frame->cursor_velocity, {2, 0, 0});
    expect_vec(r.frame->grip_end_position, {0, -1 - 0.11823f, 0.2f});
    expect_vec(r.frame->grip_end_low_point, {0, -1 - 0.11823f, 0.2f - 0.00771f});
    EXPECT_EQ(r.frame->buttons, (m::VaveRodeButtons{false, true, false}));
    // A yaw of a million degrees is a turn like any other.
    const auto far = parse(snapshot(good_arm, good_grip), 1e6f);
    ASSERT_TRUE(far.frame);
    EXPECT_NEAR(glm::length(far.frame->cursor_position), std::sqrt(0.05f), 1e-5f);
}

TEST(ControllerFrame, TheSpeedFilterAndTheSlowSwitch) {
    auto at_speed = [](float s) {
        return snapshot(R"({"cursor_position":[0,0,0],"cursor_velocity":[)" + std::to_string(s) + ",0,0]}", good_grip);
    };
    m::FrameReader reader;
    auto first = reader.parse_text(at_speed(1), false, {}, 0, 0.1f);
    ASSERT_TRUE(first.frame);
    EXPECT_TRUE(first.frame->speed_filter.primed);
    EXPECT_FLOAT_EQ(first.frame->speed_filter.value, 1);
    auto second = reader.parse_text(at_speed(0), false, first.frame->speed_filter, 0, 0.1f);
    EXPECT_FLOAT_EQ(second.frame->speed_filter.value, 0.95f);

    struct Case {
        bool was_slow;
        float filtered;
        std::optional<bool> change;
    };
    // Threshold 0.1: fast above 0.1, slow again only below 0.05.
    const Case cases[] = {{true, 0.1f, std::nullopt}, {true, 0.11f, false}, {false, 0.06f, std::nullopt},
                          {false, 0.05f, std::nullopt}, {false, 0.049f, true}, {true, 0.0f, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filtered);
        m::SpeedFilter f{c.filtered, 0.05f, true};
        const auto r = reader.parse_text(at_speed(c.filtered), c.was_slow, f, 0, 0.1f);
        ASSERT_TRUE(r.frame);
        EXPECT_EQ(r.frame->slow_state_change, c.change);
    }
    // A threshold of zero or below makes every speed fast; never a NaN in the filter.
    for (float threshold : {0.0f, -1.0f}) {
        const auto r = reader.parse_text(at_speed(0), true, {}, 0, threshold);
        ASSERT_TRUE(r.frame);
        EXPECT_TRUE(std::isfinite(r.frame->speed_filter.value));
    }
}

TEST(ControllerFrame, TheValueTreeReadsAlike) {
    const auto tree = device_manager::ordered_json::parse(snapshot(good_arm, good_grip));
    const auto r = m::parse_controller_frame(tree, false, {}, 0, 0.25f);
    ASSERT_TRUE(r.frame);
    expect_vec(r.frame->cursor_position, {0.1f, 0, 0.2f});
    const auto missing = m::parse_controller_frame(device_manager::ordered_json::object(), false, {}, 0, 0.25f);
    EXPECT_EQ(missing.error->key, "torvik3");
}

TEST(RotationFromV1ToV2, HalfTurnsAndTheIdentity) {
    const auto half_x = m::rotation_from_v1_to_v2({1, 0, 0}, {-1, 0, 0});
    expect_vec(half_x * glm::vec3(1, 0, 0), {-1, 0, 0});
    expect_vec(half_x * glm::vec3(0, 1, 0), {0, 1, 0});  // about y
    const auto half_z = m::rotation_from_v1_to_v2({0, 0, 1}, {0, 0, -1});
    expect_vec(half_z * glm::vec3(0, 1, 0), {0, 1, 0});  // about (0, -1, 0)
    expect_vec(half_z * glm::vec3(1, 0, 0), {-1, 0, 0});
    EXPECT_EQ(m::rotation_from_v1_to_v2({0, 0, 2}, {0, 0, 1}), glm::mat3(1.0f));
    const auto tilt = m::rotation_from_v1_to_v2({0, 0, 1}, {0, -1, 1});
    expect_vec(tilt * glm::vec3(0, 0, 1), glm::normalize(glm::vec3(0, -1, 1)));
}

TEST(HidDeviceConfig, ReadsObjectAndArrayAndWritesBack) {
    const auto a = m::read_device_config(device_manager::ordered_json::parse(R"(["42","torvik3"])"));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (m::DeviceConfig{"42", "torvik3"}));
    EXPECT_EQ(m::to_text(*a), R"({"id":"42","kind":"torvik3"})");
    EXPECT_FALSE(m::read_device_config(device_manager::ordered_json::parse(R"({"id":42,"kind":"torvik3"})")));
    EXPECT_FALSE(m::read_device_config(device_manager::ordered_json::parse(R"({"id":"1"})")));
    EXPECT_FALSE(m::read_device_config(device_manager::ordered_json("torvik3")));
}

TEST(HidDebugSnapshot, WritesShortestFloatsAndNullForNonFinite) {
    device_manager::views::views_hid_debug::HidDebugSnapshot s;
    s.mouse_x = std::numeric_limits<float>::quiet_NaN();
    s.mouse_y = 0.1f;
    s.sm_gesture = "Move";
    EXPECT_EQ(m::to_text(s), R"({"mouse_x":null,"mouse_y":0.1,"sm_gesture":"Move","dsl_gestures":[]})");
    s.dsl_gestures = {"pan", "zoom \"x\""};
    s.mouse_x = 512.5f;
    EXPECT_EQ(m::to_text(s), R"({"mouse_x":512.5,"mouse_y":0.1,"sm_gesture":"Move","dsl_gestures":["pan","zoom \"x\""]})");
}

}  // namespace controller_frame_test
