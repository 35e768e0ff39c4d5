#include "hid/gestures/built_in.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace built_in_test {

namespace g = device_manager::hid::gestures;
namespace c = g::command;
using G = g::HIDGesture;
using Lines = std::vector<std::string>;

std::string v3(glm::vec3 v) {
    std::ostringstream o;
    o << "(" << v.x << "," << v.y << "," << v.z << ")";
    return o.str();
}

// The commands by name, with the values the tests look at.
Lines names(const g::Commands& cmds) {
    Lines out;
    for (const auto& cmd : cmds) {
        std::ostringstream o;
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, c::MoveMouse>) o << "MoveMouse " << x.speed << " " << x.uv.x << "," << x.uv.y;
                else if constexpr (std::is_same_v<T, c::Scroll>) o << "Scroll " << v3(x.position);
                else if constexpr (std::is_same_v<T, c::ClampToNearestMonitor>) o << "ClampToNearestMonitor";
                else if constexpr (std::is_same_v<T, c::ConfigureScroll>) o << "ConfigureScroll " << v3(x.anchor) << v3(x.u) << v3(x.v);
                else if constexpr (std::is_same_v<T, c::BeginMoveGesture>) o << "BeginMoveGesture " << x.floor_offset << v3(x.floor_normal);
                else if constexpr (std::is_same_v<T, c::BeginScrollGesture>) o << "BeginScrollGesture " << v3(x.anchor);
                else if constexpr (std::is_same_v<T, c::AddFloorWalls>) o << "AddFloorWalls " << x.position << v3(x.normal);
                else if constexpr (std::is_same_v<T, c::AddFloorTop>) o << "AddFloorTop " << x.position << v3(x.normal);
                else if constexpr (std::is_same_v<T, c::AddIdleSpring>) o << "AddIdleSpring " << v3(x.position);
                else if constexpr (std::is_same_v<T, c::SetIdlePath>) {
                    o << "SetIdlePath";
                    for (int i = 0; i < x.count; ++i) {
                        const auto& s = x.segments[static_cast<std::size_t>(i)];
                        o << " " << v3(s.start) << "->" << v3(s.end) << " " << s.start_offset << "+" << s.duration
                          << (s.ease ? " eased" : "");
                    }
                } else if constexpr (std::is_same_v<T, c::ClearForces>) o << "ClearForces";
                else if constexpr (std::is_same_v<T, c::ClearForcesExceptMousefloor>) o << "ClearForcesExceptMousefloor";
                else if constexpr (std::is_same_v<T, c::SetCalibration>)
                    o << "SetCalibration " << x.rectangle.x_min << " " << x.rectangle.x_max << " " << x.rectangle.y_min << " "
                      << x.rectangle.y_max;
                else if constexpr (std::is_same_v<T, c::SetWaitingForIdleSince>)
                    o << "SetWaitingForIdleSince " << (x.at ? std::to_string(x.at->count()) : "none");
                else if constexpr (std::is_same_v<T, c::SetMovingToIdleSince>)
                    o << "SetMovingToIdleSince " << (x.at ? std::to_string(x.at->count()) : "none");
                else if constexpr (std::is_same_v<T, c::SetIdleMinDistance>) o << "SetIdleMinDistance " << x.value;
                else if constexpr (std::is_same_v<T, c::SetIdleDistance>) o << "SetIdleDistance " << x.value;
                else if constexpr (std::is_same_v<T, c::SetIdleAnimationDeviation>) o << "SetIdleAnimationDeviation " << x.value;
            },
            cmd);
        out.push_back(o.str());
    }
    return out;
}

struct Fixture {
    device_manager::hid::api::HIDSettings settings;
    g::GestureFrame f;
    g::GestureMap map = g::make_built_in_gestures();
    Fixture() { f.settings = &settings; }
    g::Gesture& of(G s) { return *map[static_cast<std::size_t>(s)]; }
    Lines start(G s) {
        g::Commands out;
        of(s).start(f, out);
        return names(out);
    }
    Lines update(G s) {
        g::Commands out;
        of(s).update(f, out);
        return names(out);
    }
    Lines end(G s, G next) {
        g::Commands out;
        of(s).end(f, next, out);
        return names(out);
    }
};

TEST(FloorCoordinates, AProjectionOntoTheFloor) {
    // Straight above a horizontal floor: x and y at any height.
    for (float z : {-0.01f, 0.0f, 0.2f}) EXPECT_EQ(g::floor_coordinates({0.1f, 0.2f, z}, {0, 0, 1}, 0), glm::vec2(0.1f, 0.2f));
    // On a vertical floor forward is up.
    const auto c = g::floor_coordinates({0.1f, 0.05f, 0.3f}, {0, -1, 0}, 0);
    EXPECT_FLOAT_EQ(c.x, 0.1f);
    EXPECT_FLOAT_EQ(c.y, 0.3f);
    // A pen moved along the normal keeps its coordinates on a tilted floor too.
    const glm::vec3 n = glm::normalize(glm::vec3(0, -1, 1));
    const auto a = g::floor_coordinates({0.1f, 0.2f, 0.3f}, n, 0.01f);
    const auto b = g::floor_coordinates(glm::vec3(0.1f, 0.2f, 0.3f) + 0.05f * n, n, 0.01f);
    EXPECT_NEAR(a.x, b.x, 1e-6f);
    EXPECT_NEAR(a.y, b.y, 1e-6f);
}

TEST(BuiltInGestures, CommandLists) {
    Fixture x;
    x.f.floor_offset = 0.01f;
    x.f.position = {0.1f, 0.2f, 0.005f};
    EXPECT_EQ(x.start(G::Move), (Lines{"ClampToNearestMonitor", "BeginMoveGesture 0.01(0,0,1)"}));
    EXPECT_EQ(x.end(G::Move, G::WaitingForIdle), Lines{"ClearForcesExceptMousefloor"});
    EXPECT_EQ(x.end(G::Move, G::MovingToIdle), Lines{"ClearForcesExceptMousefloor"});
    EXPECT_EQ(x.end(G::Move, G::None), Lines{"ClearForces"});
    EXPECT_EQ(x.start(G::Scroll), (Lines{"ConfigureScroll (0.1,0.2,0.005)(1,0,0)(0,1,-0)", "BeginScrollGesture (0.1,0.2,0.005)"}));
    EXPECT_EQ(x.update(G::Scroll), Lines{"Scroll (0.1,0.2,0.005)"});
    EXPECT_EQ(x.start(G::JustAboveFloor), Lines{"AddFloorTop 0.01(0,0,1)"});
    EXPECT_EQ(x.update(G::JustAboveFloor), Lines{});
    for (G s : {G::Scroll, G::JustAboveFloor, G::None, G::RampUpForcesOnStart, G::Idle, G::CalibrateAbsoluteMove}) {
        SCOPED_TRACE(std::string(device_manager::hid::manager::name(s)));
        EXPECT_EQ(x.end(s, G::Move), Lines{"ClearForces"});
    }
    EXPECT_EQ(x.start(G::None), Lines{});
    EXPECT_EQ(x.start(G::RampUpForcesOnStart), Lines{});
    EXPECT_EQ(x.map[static_cast<std::size_t>(G::DslActive)], nullptr);
    EXPECT_EQ(x.of(G::Move).debug_text(), "MoveGesture");
}

TEST(BuiltInGestures, MoveFollowsOnlyMotionAlongTheFloor) {
    struct Case {
        const char* name;
        glm::vec3 velocity;
        bool moves;
    };
    // "alongPlaneRatio" 3 on a horizontal floor; strictly above it.
    const Case cases[] = {
        {"no motion", {0, 0, 0}, false},
        {"within the floor", {0.0001f, 0, 0}, true},
        {"2 sideways, 1 down", {0.02f, 0, -0.01f}, false},
        {"4 sideways, 1 down", {0.04f, 0, -0.01f}, true},
        {"straight down", {0, 0, -0.05f}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture x;
        x.f.velocity = c.velocity;
        x.f.uv = {0.3f, 0.4f};
        const auto out = x.update(G::Move);
        EXPECT_EQ(out.size(), c.moves ? 1u : 0u);
    }
}

TEST(BuiltInGestures, IdleAndWaiting) {
    Fixture x;
    x.f.stored.idle_position = {0, 0, 0.1f};
    x.f.position = {0, 0, 0.13f};
    x.f.now = g::Micros{5000};
    EXPECT_EQ(x.start(G::Idle), (Lines{"SetIdleMinDistance 0.03", "AddIdleSpring (0,0,0.1)"}));
    x.f.stored.idle_min_distance = 0.03f;
    x.f.position = {0, 0, 0.12f};
    EXPECT_EQ(x.update(G::Idle), (Lines{"SetIdleDistance 0.02", "SetIdleMinDistance 0.02"}));
    x.f.position = {0, 0, 0.14f};
    EXPECT_EQ(x.update(G::Idle), (Lines{"SetIdleDistance 0.04"}));

    EXPECT_EQ(x.start(G::WaitingForIdle), Lines{"SetWaitingForIdleSince 5000"});
    EXPECT_EQ(x.update(G::WaitingForIdle), Lines{});
    EXPECT_EQ(x.end(G::WaitingForIdle, G::MovingToIdle), Lines{"SetMovingToIdleSince none"});
    EXPECT_EQ(x.end(G::WaitingForIdle, G::None), (Lines{"SetMovingToIdleSince none", "ClearForces"}));
}

TEST(BuiltInGestures, MovingToIdleLaysTheTwoSegmentPath) {
    Fixture x;
    x.f.stored.idle_position = {0, 0, 0.1f};
    x.f.position = {0.1f, 0, 0};
    x.f.idle_animation_time = 2.5f;
    x.f.now = g::Micros{7};
    EXPECT_EQ(x.start(G::MovingToIdle),
              (Lines{"SetMovingToIdleSince 7", "SetIdlePath (0.1,0,0)->(0,0,0.08) 0+1.5 eased (0,0,0.08)->(0,0,0.1) 1.5+1"}));
    x.f.setpoint = {0.1f, 0, 0.03f};
    EXPECT_EQ(x.update(G::MovingToIdle), Lines{"SetIdleAnimationDeviation 0.03"});
    EXPECT_EQ(x.end(G::MovingToIdle, G::Idle), Lines{"SetWaitingForIdleSince none"});
    EXPECT_EQ(x.end(G::MovingToIdle, G::None), (Lines{"SetWaitingForIdleSince none", "ClearForces"}));
}

TEST(BuiltInGestures, CalibrationTakesFourCornersOnPresses) {
    Fixture x;
    x.f.floor_offset = 0.002f;
    EXPECT_EQ(x.start(G::CalibrateAbsoluteMove), Lines{"AddFloorWalls 0.002(0,0,1)"});
    const glm::vec2 corners[] = {{0.1f, 0.2f}, {0.3f, 0.21f}, {0.31f, 0.4f}, {0.09f, 0.39f}, {0.5f, 0.5f}};
    for (int i = 0; i < 5; ++i) {
        x.f.uv = corners[i];
        x.f.previous_buttons.a = true;
        x.f.buttons.a = true;
        EXPECT_EQ(x.update(G::CalibrateAbsoluteMove), Lines{});  // held, not pressed
        x.f.previous_buttons.a = false;
        const auto out = x.update(G::CalibrateAbsoluteMove);
        if (i == 3) EXPECT_EQ(out, Lines{"SetCalibration 0.1 0.3 0.21 0.39"});
        else EXPECT_EQ(out, Lines{}) << i;  // and none on a fifth press
        x.f.buttons.a = false;
        EXPECT_EQ(x.update(G::CalibrateAbsoluteMove), Lines{});
    }
    // A new calibration starts from no corners.
    x.start(G::CalibrateAbsoluteMove);
    EXPECT_EQ(x.of(G::CalibrateAbsoluteMove).debug_text(), "CalibrateGesture { absolute_points: [] }");
}

}  // namespace built_in_test
