#include "hid/manager/force_manager.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "hid/manager/manual_clock.hpp"

namespace force_manager_test {

namespace m = device_manager::hid::manager;
using namespace std::chrono_literals;
using Monitor = device_manager::framework::MonitorInfo;

m::ForceInput at(glm::vec3 p, glm::vec3 v = glm::vec3(0.0f)) {
    m::ForceInput in;
    in.cursor_position = p;
    in.cursor_velocity = v;
    return in;
}

void expect_vec(glm::vec3 v, glm::vec3 want, float tol = 1e-5f) {
    EXPECT_NEAR(v.x, want.x, tol);
    EXPECT_NEAR(v.y, want.y, tol);
    EXPECT_NEAR(v.z, want.z, tol);
}

glm::vec3 force_of(m::Force f, const m::ForceInput& in) { return f.get_force(in, m::Micros{0}); }

glm::mat3 floor_projection() {
    glm::mat3 p(1.0f);
    p[2][2] = 0;
    return p;
}

TEST(ForceLaws, OneRowPerLaw) {
    struct Case {
        const char* name;
        m::Force force;
        m::ForceInput input;
        glm::vec3 want;
    };
    const glm::vec3 up(0, 0, 1);
    const Case cases[] = {
        {"spring", m::Spring{{0, 0, 0}, 10, 2}, at({0.1f, 0, 0}, {1, 0, 0}), {-1 - 2, 0, 0}},
        {"plane below", m::Plane{0, up, 100, 0}, at({0, 0, -0.01f}), {0, 0, 1}},
        {"plane above pulls back", m::Plane{0, up, 100, 0}, at({0, 0, 0.01f}), {0, 0, -1}},
        {"plane damping opposes the motion", m::Plane{0, up, 0, 3}, at({0, 0, 0.01f}, {0, 0, 1}), {0, 0, -3}},
        {"plane with -n and negated position", m::Plane{-0.02f, -up, 100, 0}, at({0, 0, 0.03f}), {0, 0, -1}},
        {"wall on its plane", m::Wall{0, up, 100, 5}, at({0, 0, 0}, {0, 0, -1}), {0, 0, 0}},
        {"wall just below, moving in", m::Wall{0, up, 100, 5}, at({0, 0, -0.01f}, {0, 0, -1}), {0, 0, 1 + 5}},
        {"wall above", m::Wall{0, up, 100, 5}, at({0, 0, 0.01f}), {0, 0, 0}},
        {"mousefloor on its plane", m::Mousefloor{{0, up, 1000, 0}}, at({0.3f, 0.1f, 0}), {0, 0, 0}},
        {"mousefloor 2 mm below", m::Mousefloor{{0, up, 1000, 0}}, at({0, 0, -0.002f}), {0, 0, 2}},
        {"notch at its centre", m::Notch{{0, 0, 0}, 0.3f, 0.005f}, at({0, 0, 0}), {0, 0, 0}},
        {"notch inside", m::Notch{{0, 0, 0}, 0.3f, 0.005f}, at({0.001f, 0, 0}), {-0.3f, 0, 0}},
        {"notch beyond its size", m::Notch{{0, 0, 0}, 0.3f, 0.005f}, at({0.006f, 0, 0}), {0, 0, 0}},
        {"rail free along its best axis", m::Rail{{glm::vec3(1, 0, 0), glm::vec3(0, 1, 0), {}}, 2, {0, 0, 0}, 10},
         at({0.3f, 0.1f, 0.2f}), {0, -1, -2}},
        {"rail with no axis chosen", m::Rail{{glm::vec3(1, 0, 0), {}, {}}, 1, {0, 0, 0}, 10}, at({0, 0.1f, 0}), {0, -1, 0}},
        {"stokes", m::StokesDrag{2, floor_projection()}, at({}, {1, 1, 1}), {-2, -2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_vec(force_of(c.force, c.input), c.want);
    }
}

// A drag along a horizontal floor.
m::StribeckDrag floor_drag(float vs, std::optional<m::PressureScaling> ps) {
    m::StribeckDrag d;
    d.pressure_scaling = ps;
    d.fc = 0.1f;
    d.fs_fc_ratio = 3;
    d.vs = vs;
    d.matrix = floor_projection();
    return d;
}

TEST(ForceLaws, StribeckDrag) {
    auto drag = [](float vs, std::optional<m::PressureScaling> ps = std::nullopt) { return m::Force(floor_drag(vs, ps)); };
    // With the filter already at the velocity only the magnitude is tested.
    auto settle = [](m::Force f, const m::ForceInput& in) {
        auto d = std::get<m::StribeckDrag>(f.law());
        d.velocity_filter = d.matrix * in.cursor_velocity;
        return m::Force(d).get_force(in, m::Micros{0});
    };
    struct Case {
        const char* name;
        float vs;
        std::optional<m::PressureScaling> ps;
        m::ForceInput in;
        float want_x;
    };
    const m::PressureScaling ps{0, {0, 0, 1}, 1.5f, 0.01f};
    const Case cases[] = {
        {"vs 0: Fc from 0.0001 m/s", 0, {}, at({}, {0.0001f, 0, 0}), -0.1f},
        {"vs 0: zero below", 0, {}, at({}, {0.00009f, 0, 0}), 0},
        {"at vs exactly: Fc", 0.5f, {}, at({}, {0.5f, 0, 0}), -0.1f},
        {"below vs: rising to the peak", 0.015f, {}, at({}, {0.0075f, 0, 0}), -0.15f},
        {"below 5 % of vs: zero", 0.015f, {}, at({}, {0.0007f, 0, 0}), 0},
        {"vertical motion on a horizontal floor", 0.015f, {}, at({}, {0, 0, 1}), 0},
        {"pressure: above the floor", 0.015f, ps, at({0, 0, 0.01f}, {1, 0, 0}), -0.1f},
        {"pressure: at max depth", 0.015f, ps, at({0, 0, -0.01f}, {1, 0, 0}), -0.15f},
        {"pressure: past max depth", 0.015f, ps, at({0, 0, -0.05f}, {1, 0, 0}), -0.15f},
        {"pressure with max depth 0", 0.015f, m::PressureScaling{0, {0, 0, 1}, 1.5f, 0}, at({0, 0, -0.01f}, {1, 0, 0}), -0.1f},
        {"pressure with max depth NaN", 0.015f, m::PressureScaling{0, {0, 0, 1}, 1.5f, std::nanf("")},
         at({0, 0, -0.01f}, {1, 0, 0}), -0.1f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = settle(drag(c.vs, c.ps), c.in);
        EXPECT_NEAR(f.x, c.want_x, 1e-5f);
        EXPECT_NEAR(f.y, 0, 1e-6f);
        EXPECT_NEAR(f.z, 0, 1e-6f);
    }
    // From rest the filter is reset to the raw velocity, so a start gives no jolt.
    auto f = drag(0.015f);
    f.get_force(at({}, {0.0001f, 0, 0}), m::Micros{0});
    EXPECT_EQ(std::get<m::StribeckDrag>(f.law()).velocity_filter, glm::vec3(0.0001f, 0, 0));
}

TEST(ForceLaws, ScreenWallIsFeltInPointerSpace) {
    m::ForceInput in;
    in.mouse_position = {90, 50};
    const auto horizontal = m::make_screen_wall({1, 0}, 100, 0.5f, 0, {0, 0, 1});
    expect_vec(force_of(horizontal, in), {5, 0, 0});  // 10 px in
    in.mouse_position = {110, 50};
    expect_vec(force_of(horizontal, in), {0, 0, 0});
    // A top wall pushes the pointer down the screen: backward on the floor,
    // down on a vertical one.
    in.mouse_position = {0, -10};
    expect_vec(force_of(m::make_screen_wall({0, 1}, 0, 1, 0, {0, 0, 1}), in), {0, -10, 0});
    expect_vec(force_of(m::make_screen_wall({0, 1}, 0, 1, 0, {0, -1, 0}), in), {0, 0, -10});
    in.mouse_delta = {0, -2};
    expect_vec(force_of(m::make_screen_wall({0, 1}, 0, 1, 1, {0, 0, 1}), in), {0, -12, 0});
}

struct Manager {
    std::shared_ptr<hub_test::ManualClock> clock = std::make_shared<hub_test::ManualClock>();
    m::HIDForceManager fm{clock, {}};
    std::size_t count(m::ForceKind k) const {
        std::size_t n = 0;
        for (const auto& e : fm.forces()) n += e.force.kind() == k;
        return n;
    }
};

TEST(HIDForceManager, PulsesLastTheirDurationAndLeaveAfterTheFirstTotalLater) {
    Manager m;
    m::ForceInput in = at({}, {1, 0, 0});
    m.fm.add_force(m::Pulse{std::nullopt, m.clock->now(), 2, 0, false});
    expect_vec(m.fm.get_total_force(in, true, 1), {0, 0, 0});
    EXPECT_TRUE(m.fm.forces().empty());

    m.fm.add_force(m::Pulse{std::nullopt, m.clock->now(), 2, 100, false});  // along the grip's -y
    m.fm.add_force(m::Pulse{glm::vec3(0, 0, 1), m.clock->now(), 2, 100, false});
    m.fm.add_force(m::Pulse{std::nullopt, m.clock->now(), 2, 100, true});  // a damping tick
    m.clock->set(99ms);
    expect_vec(m.fm.get_total_force(in, true, 1), {-2, -2, 2});
    EXPECT_EQ(m.fm.forces().size(), 3u);
    m.clock->set(100ms);
    expect_vec(m.fm.get_total_force(in, true, 1), {0, 0, 0});
    EXPECT_TRUE(m.fm.forces().empty());
}

TEST(HIDForceManager, DirectionalPulseNormalisesAndFallsBackToY) {
    Manager m;
    m.fm.add_directional_pulse({0, 0, 5}, 1.5f, 10);
    m.fm.add_directional_pulse({0, 0, 0}, 1, 10);
    const auto& a = std::get<m::Pulse>(m.fm.forces()[0].force.law());
    const auto& b = std::get<m::Pulse>(m.fm.forces()[1].force.law());
    EXPECT_EQ(*a.direction, glm::vec3(0, 0, 1));
    EXPECT_EQ(*b.direction, glm::vec3(0, 1, 0));
    EXPECT_FALSE(a.velocity_scaled);
    EXPECT_EQ(m.fm.forces()[0].owner, "physical");
}

TEST(HIDForceManager, ScreenWallsFollowTheMonitorAndTheGain) {
    Manager m;
    m.fm.set_monitors({Monitor{std::nullopt, 0, 0, 1000, 800, 1, true}, Monitor{std::nullopt, 2000, 0, 2000, 1600, 2, false}});
    m.fm.update_monitor_walls(500, 400, {0, 0, 1});
    EXPECT_EQ(m.count(m::ForceKind::ScreenWall), 4u);
    EXPECT_EQ(m.count(m::ForceKind::Pulse), 0u);  // the first monitor: no tick
    EXPECT_EQ(m.fm.active_monitor(), 0u);
    m.fm.update_monitor_walls(1000, 800, {0, 0, 1});  // its corner, still inside
    EXPECT_EQ(m.fm.forces().size(), 4u);

    m::ForceInput in;
    in.mouse_position = {-10, 400};
    expect_vec(m.fm.get_total_force(in, true, 1), {0.4f, 0, 0});
    expect_vec(m.fm.get_total_force(in, true, 0.5f), {0.2f, 0, 0});
    expect_vec(m.fm.get_total_force(in, false, 1), {0, 0, 0});

    m.fm.update_monitor_walls(1500, 400, {0, 0, 1});  // on the second (logical 1000..2000)
    EXPECT_EQ(m.count(m::ForceKind::ScreenWall), 4u);
    EXPECT_EQ(m.count(m::ForceKind::Pulse), 1u);
    EXPECT_EQ(m.fm.active_monitor(), 1u);
    EXPECT_TRUE(std::get<m::Pulse>(m.fm.forces()[0].force.law()).velocity_scaled);
    const auto& left = std::get<m::ScreenWall>(m.fm.forces()[1].force.law());
    EXPECT_EQ(left.position, 1000);
    const auto& right = std::get<m::ScreenWall>(m.fm.forces()[3].force.law());
    EXPECT_EQ(right.position, -2000);

    m.fm.update_monitor_walls(5000, 5000, {0, 0, 1});  // off every monitor: the walls stay
    EXPECT_EQ(m.count(m::ForceKind::ScreenWall), 4u);
    auto off = m.fm.settings();
    off.monitor_forces_enabled = false;
    m.fm.set_settings(off);
    m.fm.update_monitor_walls(500, 400, {0, 0, 1});
    EXPECT_EQ(m.fm.active_monitor(), 1u);
}

// The total is the laws' own forces summed in list order, bit for bit: the
// screen walls scaled by the gain and only while active, whatever the gain
// is, with the pointer inside the monitor or beyond an edge, the pen above
// or below the floor.
TEST(HIDForceManager, TotalIsTheLawsSummedInOrder) {
    // Any NaN stands for every NaN: which operand's NaN an addition keeps is the compiler's choice.
    const auto bits = [](glm::vec3 v) {
        std::array<std::uint32_t, 3> out{};
        for (int i = 0; i < 3; ++i) out[i] = std::isnan(v[i]) ? 0x7fc00000u : std::bit_cast<std::uint32_t>(v[i]);
        return out;
    };
    const auto move_set = [](Manager& m) {
        m.fm.set_monitors({Monitor{std::nullopt, 0, 0, 1000, 800, 1, true}});
        m.fm.begin_move_gesture(0, {0, 0, 1});
        m.fm.update_monitor_walls(500, 400, {0, 0, 1});
        m.fm.add_force(m::Pulse{std::nullopt, m.clock->now(), 1, 100, false});
    };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const glm::vec2 pointers[] = {{500, 400}, {-10, 400}, {1010, -5}, {-0.0f, 0}};
    const glm::vec3 pens[] = {{0.01f, 0.02f, -0.002f}, {0.01f, 0.02f, 0.001f}};
    const glm::vec3 velocities[] = {{0.05f, 0.01f, 0}, {0.01f, 0, 0}, {0.0005f, 0, 0}};  // sliding, static, at rest
    for (const float gain : {1.0f, 0.5f, 0.0f, -0.0f, inf, nan})
        for (const bool active : {true, false})
            for (const auto& pointer : pointers)
                for (const auto& pen : pens)
                    for (const auto& velocity : velocities) {
                        Manager total, laws;
                        move_set(total);
                        move_set(laws);
                        m::ForceInput in = at(pen, velocity);
                        in.mouse_position = pointer;
                        in.mouse_delta = {-1, 0};
                        for (int frame = 0; frame < 2; ++frame) {  // the second with the drag's filter primed
                            glm::vec3 want(0.0f);
                            for (const auto& e : laws.fm.forces()) {
                                m::Force f = e.force;
                                if (e.force.kind() != m::ForceKind::ScreenWall)
                                    want += f.get_force(in, laws.clock->now());
                                else if (active)
                                    want += f.get_force(in, laws.clock->now()) * gain;
                            }
                            laws.fm.get_total_force(in, active, gain);  // moves its drag's filter as the total's
                            EXPECT_EQ(bits(total.fm.get_total_force(in, active, gain)), bits(want))
                                << "gain " << gain << ", walls " << active << ", pointer (" << pointer.x << ", "
                                << pointer.y << "), pen z " << pen.z << ", speed " << velocity.x << ", frame " << frame;
                        }
                    }
}

// Screen walls more than four in a row, apart in the list, or left by a
// removal count as the laws in order, as the move set's four do.
TEST(HIDForceManager, ScreenWallsCountWhereverTheyStandInTheList) {
    const auto bits = [](glm::vec3 v) {
        std::array<std::uint32_t, 3> out{};
        for (int i = 0; i < 3; ++i) out[i] = std::isnan(v[i]) ? 0x7fc00000u : std::bit_cast<std::uint32_t>(v[i]);
        return out;
    };
    struct Case {
        const char* name;
        void (*build)(Manager&);
    };
    static constexpr auto wall = [](glm::vec2 n, float position) {
        return m::make_screen_wall(n, position, 2, 0.5f, {0, 0, 1});
    };
    const Case cases[] = {
        {"six in a row",
         [](Manager& m) {
             for (const float p : {0.0f, 10.0f, 20.0f, 30.0f, 40.0f, 50.0f}) m.fm.add_force(wall({1, 0}, p));
         }},
        {"apart",
         [](Manager& m) {
             m.fm.add_force(wall({1, 0}, 30));
             m.fm.add_force(m::Spring{{0, 0, 0}, 10, 1});
             m.fm.add_force(wall({0, 1}, 20));
             m.fm.add_force(wall({-1, 0}, -40));
         }},
        {"one wall's owner cleared",
         [](Manager& m) {
             m.fm.add_force_for("pan", wall({1, 0}, 30));
             m.fm.add_force(wall({0, -1}, -10));
             m.fm.clear_forces_for("pan");
         }},
        {"a pulse before them ended",
         [](Manager& m) {
             m.fm.add_force(m::Pulse{std::nullopt, m.clock->now(), 1, 0, false});
             m.fm.add_force(wall({1, 0}, 30));
             m.fm.add_force(m::Spring{{0, 0, 0}, 10, 1});
             m.fm.add_force(wall({0, 1}, 20));
             m.fm.get_total_force(at({}), true, 1);
         }},
    };
    const float inf = std::numeric_limits<float>::infinity();
    const glm::vec2 pointers[] = {{25, 15}, {-10, -10}, {45, 60}};
    for (const auto& c : cases)
        for (const float gain : {1.0f, 0.5f, inf})
            for (const bool active : {true, false})
                for (const auto& pointer : pointers) {
                    Manager total, laws;
                    c.build(total);
                    c.build(laws);
                    m::ForceInput in = at({0.01f, 0.02f, 0.001f}, {0.01f, 0, 0});
                    in.mouse_position = pointer;
                    in.mouse_delta = {-1, 2};
                    glm::vec3 want(0.0f);  // the laws' own forces in list order
                    for (const auto& e : laws.fm.forces()) {
                        m::Force f = e.force;
                        const bool screen_wall = f.kind() == m::ForceKind::ScreenWall;
                        const glm::vec3 own = f.get_force(in, laws.clock->now());
                        if (!screen_wall || active) want += screen_wall ? own * gain : own;
                    }
                    EXPECT_EQ(bits(total.fm.get_total_force(in, active, gain)), bits(want))
                        << c.name << ": gain " << gain << ", walls " << active << ", pointer (" << pointer.x << ", "
                        << pointer.y << ")";
                }
}

// A float's bits, any NaN as one.
std::array<std::uint32_t, 3> float_bits(glm::vec3 v) {
    std::array<std::uint32_t, 3> out{};
    for (int i = 0; i < 3; ++i) out[i] = std::isnan(v[i]) ? 0x7fc00000u : std::bit_cast<std::uint32_t>(v[i]);
    return out;
}

// Drags of every form and pulses of every kind count as their own laws do,
// bit for bit, frame after frame.
TEST(HIDForceManager, DragsAndPulsesSumAsTheirLaws) {
    static constexpr auto scaling = [](float max_depth) { return m::PressureScaling{0, {0, 0, 1}, 1.5f, max_depth}; };
    struct Case {
        const char* name;
        void (*build)(Manager&);
    };
    const Case cases[] = {
        {"no static band", [](Manager& m) { m.fm.add_force(floor_drag(0, scaling(0.01f))); }},
        {"no pressure scaling", [](Manager& m) { m.fm.add_force(floor_drag(0.015f, std::nullopt)); }},
        {"depths that cannot be scaled",
         [](Manager& m) {
             m.fm.add_force(floor_drag(0.015f, scaling(0)));
             m.fm.add_force(floor_drag(0.015f, scaling(std::numeric_limits<float>::infinity())));
             m.fm.add_force(floor_drag(0.015f, scaling(std::nanf(""))));
         }},
        {"a pulse of each kind",
         [](Manager& m) {
             m.fm.add_force(m::Pulse{glm::vec3(0.6f, 0, 0.8f), m.clock->now(), 1.5f, 100, false});
             m.fm.add_force(m::Pulse{std::nullopt, m.clock->now(), 2, 100, false});
             m.fm.add_force(m::Pulse{std::nullopt, m.clock->now(), 3, 100, true});
             m.fm.add_force(m::Spring{{0, 0, 0}, 10, 1});
         }},
    };
    const glm::vec3 pens[] = {{0.01f, 0.02f, -0.004f}, {0.01f, 0.02f, 0.001f}};
    const glm::vec3 velocities[] = {{0.05f, 0.01f, 0}, {0.01f, 0, 0}, {0.0005f, 0, 0}, {0.00005f, 0, 0}};
    glm::mat3 turned(1.0f);  // the grip turned about x
    turned[1] = {0, 0.6f, 0.8f};
    turned[2] = {0, -0.8f, 0.6f};
    for (const auto& c : cases)
        for (const auto& pen : pens)
            for (const auto& velocity : velocities) {
                Manager total, laws;
                c.build(total);
                c.build(laws);
                m::ForceInput in = at(pen, velocity);
                in.orientation = turned;
                for (int frame = 0; frame < 2; ++frame) {  // the second with the filters primed
                    glm::vec3 want(0.0f);
                    for (const auto& e : laws.fm.forces()) {
                        m::Force f = e.force;
                        want += f.get_force(in, laws.clock->now());
                    }
                    laws.fm.get_total_force(in, true, 1);  // moves its drags' filters as the total's
                    EXPECT_EQ(float_bits(total.fm.get_total_force(in, true, 1)), float_bits(want))
                        << c.name << ": pen z " << pen.z << ", speed " << velocity.x << ", frame " << frame;
                }
            }
}

// A pulse counts until the instant its own law stops it, however its
// duration rounds, and leaves with the first total after.
TEST(HIDForceManager, PulsesEndAtTheInstantTheirLawEnds) {
    const float inf = std::numeric_limits<float>::infinity();
    const float durations[] = {0.0015f, 0.9999f, 1.0f, 2.5f, 1e-7f, 123.4567f, 1e7f, 0, -1, inf, std::nanf("")};
    for (const std::int64_t start : {std::int64_t{0}, std::int64_t{5'000'000}})
        for (const float duration : durations) {
            // Around the end, in whole microseconds.
            const double end = std::isfinite(duration) ? std::max(0.0, std::floor(double(duration) * 1000)) : 0.0;
            for (const std::int64_t after : {std::int64_t{0}, std::int64_t{1}, std::int64_t(end) - 1,
                                             std::int64_t(end), std::int64_t(end) + 1, std::int64_t(end) + 2}) {
                if (after < 0) continue;
                Manager m;
                m.clock->set(m::Micros{start});
                const m::Pulse pulse{glm::vec3(0, 0, 1), m::Micros{start}, 2, duration, false};
                m.fm.add_force(pulse);
                m.clock->set(m::Micros{start + after});
                m::Force law(pulse);
                const auto now = m.clock->now();
                EXPECT_EQ(float_bits(m.fm.get_total_force(at({}), true, 1)), float_bits(law.get_force(at({}), now)))
                    << "duration " << duration << " ms, " << after << " us after a start at " << start;
                EXPECT_EQ(m.fm.forces().empty(), law.is_finished(now))
                    << "duration " << duration << " ms, " << after << " us after a start at " << start;
            }
        }
}

// A copy sums its own laws: its drag's filter moves, the original's stays,
// and it outlives the original.
TEST(HIDForceManager, ACopySumsItsOwnLaws) {
    const m::ForceInput in = at({0.01f, 0.02f, -0.002f}, {0.05f, 0.01f, 0});
    auto original = std::make_unique<Manager>();
    original->fm.begin_move_gesture(0, {0, 0, 1});
    Manager fresh;
    fresh.fm.begin_move_gesture(0, {0, 0, 1});
    m::HIDForceManager copy = original->fm;
    m::HIDForceManager assigned{fresh.clock, {}};
    assigned = original->fm;
    const glm::vec3 first = fresh.fm.get_total_force(in, true, 1), second = fresh.fm.get_total_force(in, true, 1);
    const auto filter = [](const m::HIDForceManager& fm) {
        return std::get<m::StribeckDrag>(fm.forces()[1].force.law()).velocity_filter;
    };
    EXPECT_EQ(float_bits(copy.get_total_force(in, true, 1)), float_bits(first));
    EXPECT_EQ(float_bits(assigned.get_total_force(in, true, 1)), float_bits(first));
    EXPECT_EQ(filter(original->fm), glm::vec3(0.0f));
    original.reset();
    EXPECT_EQ(float_bits(copy.get_total_force(in, true, 1)), float_bits(second));
    EXPECT_EQ(float_bits(assigned.get_total_force(in, true, 1)), float_bits(second));
    EXPECT_EQ(filter(copy), filter(fresh.fm));
}

TEST(HIDForceManager, ClearVariantsAndOwners) {
    Manager m;
    m.fm.begin_move_gesture(0, {0, 0, 1});
    m.fm.add_force_for("physical", m::Spring{});  // a gesture named "physical"
    m.fm.add_force_for("pan", m::Spring{});
    m.fm.add_force_for("haptic_web", m::Pulse{std::nullopt, m::Micros{0}, 1, 100, false});
    const m::PathSegment one[1]{};
    m.fm.set_path(one, 1, 1);

    m.fm.clear_forces_for("nobody");
    EXPECT_EQ(m.fm.forces().size(), 5u);
    m.fm.clear_forces_except_mousefloor();
    ASSERT_EQ(m.fm.forces().size(), 3u);
    EXPECT_EQ(m.fm.forces()[0].force.get_type(), "mousefloor");
    EXPECT_FALSE(m.fm.has_path());
    m.fm.clear_forces();
    ASSERT_EQ(m.fm.forces().size(), 2u);
    EXPECT_EQ(m.fm.forces()[0].owner, "pan");
    m.fm.clear_forces_for("haptic_web");
    EXPECT_EQ(m.fm.forces().size(), 1u);
}

TEST(HIDForceManager, MoveAndScrollSets) {
    Manager m;
    auto s = m.fm.settings();
    s.friction_pressure_multiplier = 1;
    m.fm.set_settings(s);
    m.fm.begin_move_gesture(0.01f, {0, 0, 1});
    const auto& drag = std::get<m::StribeckDrag>(m.fm.forces()[1].force.law());
    EXPECT_FALSE(drag.pressure_scaling);  // friction does not depend on depth at 1
    EXPECT_EQ(drag.matrix, floor_projection());
    EXPECT_EQ(std::get<m::Mousefloor>(m.fm.forces()[0].force.law()).wall.position, 0.01f);
    m.fm.clear_forces();

    m.fm.begin_scroll_gesture({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    ASSERT_EQ(m.fm.forces().size(), 4u);
    EXPECT_EQ(m.fm.forces()[1].force.get_type(), "plane");
    EXPECT_EQ(std::get<m::Plane>(m.fm.forces()[1].force.law()).normal, glm::vec3(0, 0, 1));  // u x v
    EXPECT_EQ(m.fm.forces()[2].force.get_type(), "notch");
    EXPECT_EQ(m.fm.forces()[3].force.get_type(), "rail");
    // v x u would flip the plane's normal and position alike: the same force.
    const m::ForceInput in = at({0.001f, 0.002f, -0.003f});
    const float k = s.scroll_force * 5;
    expect_vec(force_of(m::Plane{0, {0, 0, -1}, k, 0}, in), force_of(m::Plane{0, {0, 0, 1}, k, 0}, in));
}

TEST(HIDForceManager, ThePathIsEasedThenLinearThenZero) {
    Manager m;
    const glm::vec3 a(0, 0, 0), b(0, 0, 0.1f), c(0, 0.1f, 0.1f);
    const m::PathSegment two[]{{a, b, 1, 0, true}, {b, c, 1, 1, false}};
    m.fm.set_path(two, 10, 0);
    EXPECT_EQ(m.fm.setpoint(), a);
    const auto in = at({0, 0, 0});
    m.clock->set(500ms);
    m.fm.get_total_force(in, false, 0);
    expect_vec(m.fm.setpoint(), {0, 0, 0.1f * 0.125f});
    m.clock->set(1500ms);
    expect_vec(m.fm.get_total_force(in, false, 0), {0, 0.5f, 1});
    m.clock->set(2000ms);
    expect_vec(m.fm.get_total_force(in, false, 0), {0, 1, 1});  // its last instant still pulls
    m.clock->set(2001ms);
    expect_vec(m.fm.get_total_force(in, false, 0), {0, 0, 0});
    expect_vec(m.fm.setpoint(), c);
    EXPECT_TRUE(m.fm.has_path());
}

TEST(HIDForceManager, TypesAndDebugTexts) {
    EXPECT_EQ(m::Force(m::StribeckDrag{}).get_type(), "stribeck_drag");
    EXPECT_EQ(m::Force(m::ScreenWall{}).get_type(), "screen_wall");
    EXPECT_EQ(m::Force(m::Wall{0.5f, {0, 0, 1}, 2, 0}).debug_text(),
              "Wall { position: 0.5, normal: (0, 0, 1), strength: 2, damping: 0 }");
}

}  // namespace force_manager_test
