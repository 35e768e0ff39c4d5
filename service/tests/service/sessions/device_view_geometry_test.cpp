#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "service/sessions/device_base.hpp"
#include "support/glm_expect.hpp"
#include "support/log_capture.hpp"

namespace korva::service::sessions {
namespace {

using core::transform;
using glm::quat;
using glm::vec3;
using test::near;
using test::same_rotation;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float eps = 1e-5f;

quat about_z(float deg) { return glm::angleAxis(glm::radians(deg), vec3(0.f, 0.f, 1.f)); }
quat about_x(float deg) { return glm::angleAxis(glm::radians(deg), vec3(1.f, 0.f, 0.f)); }

transform make(vec3 position, quat rotation = quat(1.f, 0.f, 0.f, 0.f), vec3 scale = vec3(1.f)) {
    return {position, rotation, scale};
}

// A view whose device pose and presets the test sets; it has no device.
class test_view : public device_base {
public:
    explicit test_view(std::uint32_t sid = 7, const std::string& id = "1A2B")
        : device_base(sid, id, devices::device_type::torvik3) {}

    device_config_preset get_default_preset() const override { return default_preset; }
    bool get_preset(device_config_preset_name name, device_config_preset& out) const override {
        const auto it = presets.find(name);
        if (it == presets.end()) return false;
        out = it->second;
        return true;
    }
    glm::quat load_device_mount_rotation() const override { return mount_rotation; }
    std::uint64_t device_mount_rotation_version() const override { return mount_version; }
    std::shared_ptr<devices::device_base> resolve_device_base() const override { return {}; }
    using device_base::copy_config;
    std::optional<vec3> motion_lock_raw_point() const override { return raw_point; }
    std::optional<quat> motion_lock_raw_rotation() const override { return raw_rotation; }

    device_config_preset default_preset;
    std::map<device_config_preset_name, device_config_preset> presets;
    quat mount_rotation{1.f, 0.f, 0.f, 0.f};
    std::uint64_t mount_version = 0;
    std::optional<vec3> raw_point;
    std::optional<quat> raw_rotation;
};

std::atomic<std::int64_t> g_now_ns{0};
std::int64_t fake_now_ns() noexcept { return g_now_ns.load(); }

class DeviceView : public ::testing::Test {
protected:
    DeviceView() {
        core::log::set_min_severity(0);
        g_now_ns = 1'000'000'000;
        set_workspace_clock(&fake_now_ns);
    }
    ~DeviceView() override { set_workspace_clock(nullptr); }

    // Mount (1, 0, 0); workspace scale 2 then (0, 0, 1); basis X, Z, -Y.
    void set_chain(test_view& v) {
        ASSERT_TRUE(v.set_mount_transform(make({1.f, 0.f, 0.f}), space::mount,
                                          config_scope::session, false));
        ASSERT_TRUE(v.set_workspace_transform(make({0.f, 0.f, 1.f}, {1.f, 0.f, 0.f, 0.f},
                                                   vec3(2.f)),
                                              true, space::workspace));
        v.set_basis(core::basis_converter(*core::axes::parse("XZ-Y"), false));
    }

    test::log_capture logs;
    test_view view;
};

// ---------------------------------------------------------------- conversions

TEST_F(DeviceView, ConversionsWithNothingSetAreIdentityAndScalesComeBackPositive) {
    const space all[] = {space::device, space::mount, space::workspace, space::application};
    const vec3 v(0.3f, -0.2f, 0.1f);
    const quat q = about_x(30.f);
    for (auto from : all)
        for (auto to : all)
            for (auto scope : {conversion_scope::full, conversion_scope::without_workspace}) {
                EXPECT_EQ(view.convert_point(v, from, to, scope), v);
                EXPECT_EQ(view.convert_vector(v, from, to, scope), v);
                EXPECT_EQ(view.convert_direction(v, from, to, scope), v);
                EXPECT_EQ(view.convert_rotation(q, from, to, scope), q);
                EXPECT_EQ(view.convert_scale({-1.f, 2.f, -3.f}, from, to, scope),
                          vec3(1.f, 2.f, 3.f));
            }
}

TEST_F(DeviceView, PointVectorDirectionAndScaleAlongTheChain) {
    set_chain(view);
    enum kind { point, vector, direction, scale };
    struct row {
        kind k;
        space from, to;
        conversion_scope scope;
        vec3 in, out;
    };
    using enum space;
    const auto full = conversion_scope::full;
    const auto no_ws = conversion_scope::without_workspace;
    const row rows[] = {
        {point, device, mount, full, {0, 1, 0}, {1, 1, 0}},
        {point, device, workspace, full, {0, 1, 0}, {2, 2, 1}},
        {point, device, application, full, {0, 1, 0}, {2, 1, -2}},
        {point, device, application, no_ws, {0, 1, 0}, {1, 0, -1}},
        {point, device, workspace, no_ws, {0, 1, 0}, {1, 1, 0}},
        {point, application, device, full, {2, 1, -2}, {0, 1, 0}},
        {point, application, workspace, full, {2, 1, -2}, {2, 2, 1}},
        {point, workspace, mount, full, {2, 2, 1}, {1, 1, 0}},
        {point, workspace, mount, no_ws, {1, 1, 0}, {1, 1, 0}},
        {point, mount, workspace, no_ws, {1, 1, 0}, {1, 1, 0}},
        {point, mount, device, full, {1, 1, 0}, {0, 1, 0}},
        {point, application, application, full, {5, 6, 7}, {5, 6, 7}},
        {vector, device, application, full, {0, 1, 0}, {0, 0, -2}},
        {vector, application, device, full, {0, 0, -2}, {0, 1, 0}},
        {direction, device, application, full, {0, 1, 0}, {0, 0, -1}},
        {direction, application, mount, full, {0, 0, -1}, {0, 1, 0}},
        {scale, device, application, full, {1, 2, 3}, {2, 6, 4}},
        {scale, application, device, full, {2, 6, 4}, {1, 2, 3}},
        {scale, workspace, workspace, full, {-1, 2, -3}, {1, 2, 3}},
    };
    for (const auto& r : rows) {
        vec3 got;
        switch (r.k) {
        case point: got = view.convert_point(r.in, r.from, r.to, r.scope); break;
        case vector: got = view.convert_vector(r.in, r.from, r.to, r.scope); break;
        case direction: got = view.convert_direction(r.in, r.from, r.to, r.scope); break;
        case scale: got = view.convert_scale(r.in, r.from, r.to, r.scope); break;
        }
        EXPECT_TRUE(near(got, r.out, eps))
            << "kind " << r.k << " " << to_string(r.from) << " -> " << to_string(r.to)
            << " scope " << static_cast<int>(r.scope);
    }
}

TEST_F(DeviceView, RotationFromDeviceToApplicationIsBasisOfWorkspaceTimesMountTimesValue) {
    const quat rm = about_z(30.f), rw = about_x(45.f), q = about_z(-10.f) * about_x(5.f);
    ASSERT_TRUE(view.set_mount_transform(make({0.1f, 0.f, 0.f}, rm), space::mount,
                                         config_scope::session, false));
    ASSERT_TRUE(view.set_workspace_transform(make({0.f, 0.2f, 0.f}, rw), true, space::workspace));
    const core::basis_converter b(*core::axes::parse("XZ-Y"), false);
    view.set_basis(b);
    EXPECT_TRUE(same_rotation(
        view.convert_rotation(q, space::device, space::application, conversion_scope::full),
        b.transform(rw * rm * q), eps));
    EXPECT_TRUE(same_rotation(view.convert_rotation(b.transform(rw * rm * q), space::application,
                                                    space::device, conversion_scope::full),
                              q, eps));
}

TEST_F(DeviceView, ApplicationToDeviceAndBackReturnsTheValue) {
    ASSERT_TRUE(view.set_mount_transform(make({0.1f, -0.2f, 0.3f}, about_z(40.f), {1.f, 2.f, 0.5f}),
                                         space::mount, config_scope::session, false));
    ASSERT_TRUE(view.set_workspace_transform(
        make({-0.5f, 0.f, 0.25f}, about_x(-70.f), {3.f, 1.5f, 0.75f}), true, space::workspace));
    view.set_basis(core::basis_converter(*core::axes::parse("-YX-Z"), false));
    const vec3 p(0.7f, -1.1f, 0.4f);
    const quat q = about_x(12.f) * about_z(33.f);
    for (auto scope : {conversion_scope::full, conversion_scope::without_workspace}) {
        const auto d = space::device, a = space::application;
        EXPECT_TRUE(near(view.convert_point(view.convert_point(p, a, d, scope), d, a, scope), p,
                         eps));
        EXPECT_TRUE(near(view.convert_vector(view.convert_vector(p, a, d, scope), d, a, scope), p,
                         eps));
        EXPECT_TRUE(near(
            view.convert_direction(view.convert_direction(p, a, d, scope), d, a, scope), p, eps));
        EXPECT_TRUE(same_rotation(
            view.convert_rotation(view.convert_rotation(q, a, d, scope), d, a, scope), q, eps));
        const vec3 s(0.5f, 2.f, 4.f);
        EXPECT_TRUE(near(view.convert_scale(view.convert_scale(s, a, d, scope), d, a, scope), s,
                         eps));
    }
}

// Forces and cursor reads between the application and the device go through
// one map composed from mount, workspace and basis; every change of those must
// reach it before the next conversion.
TEST_F(DeviceView, EveryGeometryChangeReachesTheNextApplicationDeviceConversion) {
    const auto full = conversion_scope::full;
    const auto app = space::application, dev = space::device, mnt = space::mount;
    struct row {
        const char* change;
        void (*apply)(test_view&);
    };
    const row rows[] = {
        {"session mount set",
         [](test_view& v) {
             ASSERT_TRUE(
                 v.set_mount_transform(make({0.f, 0.3f, 0.f}, about_z(25.f), {1.f, 2.f, .5f}),
                                       space::mount, config_scope::session, false));
         }},
        {"session mount reset",
         [](test_view& v) { ASSERT_TRUE(v.reset_mount(config_scope::session)); }},
        {"basis set",
         [](test_view& v) {
             v.set_basis(core::basis_converter(*core::axes::parse("-YX-Z"), false));
         }},
        {"workspace set",
         [](test_view& v) {
             ASSERT_TRUE(v.set_workspace_transform(make({0.f, -1.f, 0.f}, about_x(20.f), vec3(3.f)),
                                                   true, space::workspace));
         }},
        {"workspace moved",
         [](test_view& v) {
             ASSERT_TRUE(
                 v.set_workspace_transform(make({0.5f, 0.f, 0.f}), false, space::workspace));
         }},
        {"workspace scaled about a pivot",
         [](test_view& v) {
             ASSERT_TRUE(
                 v.set_workspace_transform_around(0.5f, {1.f, 1.f, 1.f}, space::application));
         }},
        {"workspace reset", [](test_view& v) { v.reset_workspace_transform(); }},
        {"runtime state cleared", [](test_view& v) { v.clear_runtime_state(); }},
        {"preset applied",
         [](test_view& v) {
             v.presets[device_config_preset_name::led_front] = {
                 make({0.f, 0.f, 0.f}, about_z(-60.f)),
                 core::basis_converter(*core::axes::parse("ZXY"), false), make({0.f, 0.f, 2.f})};
             ASSERT_TRUE(v.apply_preset(device_config_preset_name::led_front, false));
         }},
        {"configuration copied",
         [](test_view& v) {
             v.copy_config({make({0.1f, 0.f, 0.f}),
                            core::basis_converter(*core::axes::parse("YZX"), false),
                            make({0.f, 0.4f, 0.f}, about_x(-35.f))});
         }},
        {"mount moved to hold its pivot",
         [](test_view& v) {
             ASSERT_TRUE(v.set_mount_pivot({0.2f, 0.f, 0.f}, space::mount));
             v.follow_mount_pivot(quat(1.f, 0.f, 0.f, 0.f), 1);
             ASSERT_TRUE(v.follow_mount_pivot(about_z(90.f), 2));
         }},
    };
    const vec3 x(0.3f, -0.7f, 1.1f);
    for (const auto& r : rows) {
        test_view v;
        ASSERT_TRUE(v.set_mount_transform(make({1.f, 0.f, 0.f}, about_z(40.f), {1.f, 2.f, 0.5f}),
                                          space::mount, config_scope::session, false));
        ASSERT_TRUE(v.set_workspace_transform(make({0.f, 0.f, 1.f}, about_x(-70.f), vec3(2.f)),
                                              true, space::workspace));
        v.set_basis(core::basis_converter(*core::axes::parse("XZ-Y"), false));
        const vec3 before = v.convert_point(x, app, dev, full);
        r.apply(v);
        // Two steps through the mount space walk the chain itself.
        const vec3 vector_in =
            v.convert_vector(v.convert_vector(x, app, mnt, full), mnt, dev, full);
        const vec3 point_in = v.convert_point(v.convert_point(x, app, mnt, full), mnt, dev, full);
        const vec3 vector_out =
            v.convert_vector(v.convert_vector(x, dev, mnt, full), mnt, app, full);
        const vec3 point_out = v.convert_point(v.convert_point(x, dev, mnt, full), mnt, app, full);
        ASSERT_FALSE(near(point_in, before, eps)) << r.change << " changed nothing";
        EXPECT_TRUE(near(v.convert_vector(x, app, dev, full), vector_in, eps)) << r.change;
        EXPECT_TRUE(near(v.convert_point(x, app, dev, full), point_in, eps)) << r.change;
        EXPECT_TRUE(near(v.convert_vector(x, dev, app, full), vector_out, eps)) << r.change;
        EXPECT_TRUE(near(v.convert_point(x, dev, app, full), point_out, eps)) << r.change;
    }
}

TEST_F(DeviceView, TransformConversionMovesEachPartByItsOwnKind) {
    set_chain(view);
    const transform t = make({0.f, 1.f, 0.f}, about_z(90.f), {1.f, 2.f, 3.f});
    const transform got =
        view.convert_transform(t, space::device, space::application, conversion_scope::full);
    EXPECT_TRUE(near(got.position, {2.f, 1.f, -2.f}, eps));
    EXPECT_TRUE(same_rotation(got.rotation,
                              view.convert_rotation(t.rotation, space::device, space::application,
                                                    conversion_scope::full),
                              eps));
    EXPECT_TRUE(near(got.scale, {2.f, 6.f, 4.f}, eps));
}

TEST_F(DeviceView, WithoutDeviceTheCapabilityCheckSaysSoAndReportsNothing) {
    std::string error;
    EXPECT_FALSE(view.check_supported(protocol::capability::damping_channels, error));
    EXPECT_EQ(error, "device not available");
    EXPECT_EQ(logs.count("not supported by the device firmware"), 0u);
    std::shared_ptr<devices::torvik3> arm;
    EXPECT_FALSE(view.try_get_device(arm));
    EXPECT_EQ(arm, nullptr);
}

// ---------------------------------------------------------------- workspace

TEST_F(DeviceView, WorkspaceVelocityFromSteadyStamps) {
    struct step {
        std::int64_t at_ns;
        bool set;
        vec3 position;
        vec3 velocity;
    };
    const step steps[] = {
        {1'000'000'000, false, {0.f, 0.f, 0.f}, {0.f, 0.f, 0.f}},  // first move ever: zero
        {1'500'000'000, false, {1.f, 0.f, 0.f}, {2.f, 0.f, 0.f}},  // 1 m in 0.5 s
        {1'500'000'000, false, {2.f, 0.f, 0.f}, {0.f, 0.f, 0.f}},  // same nanosecond: zero
        {2'000'000'000, true, {5.f, 0.f, 0.f}, {0.f, 0.f, 0.f}},   // a set: zero
        {2'250'000'000, false, {5.f, 1.f, 0.f}, {0.f, 4.f, 0.f}},  // from the set's stamp
        {2'000'000'000, false, {5.f, 2.f, 0.f}, {0.f, 0.f, 0.f}},  // clock not ahead: zero
    };
    for (const auto& s : steps) {
        g_now_ns = s.at_ns;
        ASSERT_TRUE(view.set_workspace_transform(make(s.position), s.set, space::workspace));
        const transform v = view.get_workspace_transform_velocity(space::workspace);
        EXPECT_TRUE(near(v.position, s.velocity, eps)) << s.at_ns;
        EXPECT_TRUE(near(v.scale, vec3(0.f), eps)) << s.at_ns;
        EXPECT_EQ(v.rotation, quat(1.f, 0.f, 0.f, 0.f)) << s.at_ns;
    }
}

TEST_F(DeviceView, WorkspaceVelocityOfATurn) {
    ASSERT_TRUE(view.set_workspace_transform(make({}), true, space::workspace));
    g_now_ns += 100'000'000;
    ASSERT_TRUE(view.set_workspace_transform(make({}, about_z(9.f)), false, space::workspace));
    const transform v = view.get_workspace_transform_velocity(space::workspace);
    // 9 degrees in 0.1 s about Z: 90 deg/s, given as Euler angles of the rate.
    EXPECT_TRUE(same_rotation(v.rotation, about_z(90.f), 2e-3f)) << fmt::format("{}", v.rotation);
}

TEST_F(DeviceView, NoWorkspaceMeansIdentityAndZeroVelocity) {
    const transform w = view.get_workspace_transform(space::application);
    EXPECT_EQ(w.position, vec3(0.f));
    EXPECT_EQ(w.scale, vec3(1.f));
    const transform v = view.get_workspace_transform_velocity(space::application);
    EXPECT_EQ(v.position, vec3(0.f));
    EXPECT_EQ(v.scale, vec3(0.f));
}

TEST_F(DeviceView, InvalidWorkspaceTransformsChangeNothing) {
    const transform kept = make({0.1f, 0.2f, 0.3f}, about_z(10.f));
    ASSERT_TRUE(view.set_workspace_transform(kept, true, space::workspace));
    const transform bad[] = {
        make({nan, 0.f, 0.f}),
        make({inf, 0.f, 0.f}),
        make({}, quat(0.f, 0.f, 0.f, 0.f)),
        make({}, quat(2.f, 0.f, 0.f, 0.f)),
        make({}, quat(nan, 0.f, 0.f, 0.f)),
        make({}, quat(1.f, 0.f, 0.f, 0.f), {0.f, 1.f, 1.f}),
        make({}, quat(1.f, 0.f, 0.f, 0.f), {1.f, inf, 1.f}),
        make({}, quat(1.f, 0.f, 0.f, 0.f), {1.f, 1.f, 1e-13f}),
    };
    for (bool set : {true, false}) {
        logs.clear();
        for (const auto& t : bad) {
            EXPECT_FALSE(view.set_workspace_transform(t, set, space::application));
            const transform now = view.get_workspace_transform(space::workspace);
            EXPECT_EQ(now.position, kept.position);
            EXPECT_EQ(now.rotation, kept.rotation);
        }
        const auto n = std::size(bad);
        EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B] invalid transform : "), set ? n : 0u);
        EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B] skipped invalid transform : "),
                  set ? 0u : n);
    }
    for (const auto& r : logs.records())
        if (r.message.find("skipped invalid") != std::string::npos) {
            EXPECT_EQ(r.severity, core::log::severity::TRACE);
        }
}

TEST_F(DeviceView, ResetReturnsToThePresetDefaultAndClearKeepsNoStamp) {
    const transform def = make({0.f, 0.f, -0.1f});
    view.presets[device_config_preset_name::led_front] = {std::nullopt, std::nullopt, def};
    ASSERT_TRUE(view.apply_preset(device_config_preset_name::led_front, false));
    EXPECT_EQ(view.get_workspace_transform(space::workspace).position, def.position);
    ASSERT_TRUE(view.set_workspace_transform_around(2.f, {0.f, 0.f, 0.f}, space::application));
    EXPECT_TRUE(view.get_workspace_pivot().has_value());
    view.reset_workspace_transform();
    EXPECT_EQ(view.get_workspace_transform(space::workspace).position, def.position);
    EXPECT_EQ(view.get_workspace_transform(space::workspace).scale, vec3(1.f));
    EXPECT_FALSE(view.get_workspace_pivot().has_value());
    EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B] transform reset"), 1u);

    // After a clear the next move has no stamp to measure from.
    view.clear_runtime_state();
    EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B] workspace state cleared"), 2u);
    g_now_ns += 1'000'000'000;
    ASSERT_TRUE(view.set_workspace_transform(make({1.f, 0.f, 0.f}), false, space::workspace));
    EXPECT_EQ(view.get_workspace_transform_velocity(space::workspace).position, vec3(0.f));
}

TEST_F(DeviceView, AroundAPivotKeepsItsWorkspacePoint) {
    set_chain(view);
    const vec3 pivot_app(0.3f, -0.4f, 0.5f);
    const vec3 pm = view.convert_point(pivot_app, space::application, space::mount,
                                       conversion_scope::full);
    const vec3 before = view.convert_point(pm, space::mount, space::workspace,
                                           conversion_scope::full);
    ASSERT_TRUE(view.set_workspace_transform_around(
        make({9.f, 9.f, 9.f}, about_z(35.f), vec3(0.5f)), pivot_app, space::application));
    const vec3 after = view.convert_point(pm, space::mount, space::workspace,
                                          conversion_scope::full);
    EXPECT_TRUE(near(after, before, eps));
    ASSERT_TRUE(view.get_workspace_pivot().has_value());
    EXPECT_TRUE(near(*view.get_workspace_pivot(), pivot_app, eps));
    EXPECT_EQ(view.get_workspace_transform(space::workspace).scale, vec3(0.5f));
}

TEST_F(DeviceView, AroundAPivotRefusesDegenerateScalesAndInvalidTransforms) {
    ASSERT_TRUE(view.set_workspace_transform(make({0.1f, 0.f, 0.f}), true, space::workspace));
    struct row {
        float scale;
        bool accepted;
    };
    const row rows[] = {{0.f, false}, {1e-13f, false}, {inf, false}, {-inf, false},
                        {nan, false}, {-2.f, true},   {3.f, true}};
    for (const auto& r : rows) {
        logs.clear();
        const auto before = view.get_workspace_transform(space::workspace);
        EXPECT_EQ(view.set_workspace_transform_around(r.scale, vec3(0.f), space::workspace),
                  r.accepted)
            << r.scale;
        EXPECT_EQ(logs.count(fmt::format(
                      "[session #7][torvik3 #1A2B][workspace-around] degenerate scale {} rejected",
                      r.scale)),
                  r.accepted ? 0u : 1u);
        if (!r.accepted) {
            EXPECT_EQ(view.get_workspace_transform(space::workspace).scale, before.scale);
        }
    }
    EXPECT_EQ(view.get_workspace_transform(space::workspace).scale, vec3(3.f));

    logs.clear();
    EXPECT_FALSE(view.set_workspace_transform_around(make({nan, 0.f, 0.f}), vec3(0.f),
                                                     space::workspace));
    EXPECT_EQ(logs.count("[workspace-around] invalid requested transform rejected"), 1u);
    // A pivot that is not finite cannot keep its point: the result is refused.
    EXPECT_FALSE(view.set_workspace_transform_around(make({}), {nan, 0.f, 0.f}, space::workspace));
    EXPECT_EQ(view.get_workspace_transform(space::workspace).scale, vec3(3.f));
    EXPECT_TRUE(std::isfinite(view.get_workspace_transform(space::workspace).position.x));
}

// ---------------------------------------------------------------- motion lock

TEST_F(DeviceView, MotionLockScalesPointsAndVectorsAboutTheAnchor) {
    const vec3 anchor(0.1f, 0.2f, 0.3f), p(0.5f, -0.2f, 0.3f), v(1.f, 2.f, 3.f);
    struct row {
        float scale_in, scale_stored;
        bool lock_position;
        vec3 point, vector;
    };
    const row rows[] = {
        {0.f, 0.f, true, anchor, vec3(0.f)},
        {1.f, 1.f, true, p, v},
        {0.5f, 0.5f, true, anchor + (p - anchor) * 0.5f, v * 0.5f},
        {-1.f, 0.f, true, anchor, vec3(0.f)},
        {nan, 0.f, true, anchor, vec3(0.f)},
        {0.f, 0.f, false, p, v},
    };
    for (const auto& r : rows) {
        view.set_motion_lock(anchor, quat(1.f, 0.f, 0.f, 0.f), r.scale_in, r.lock_position, false);
        ASSERT_TRUE(view.has_motion_lock());
        EXPECT_EQ(view.motion_lock_snapshot()->scale, r.scale_stored) << r.scale_in;
        EXPECT_TRUE(near(view.motion_locked_point(p), r.point, eps)) << r.scale_in;
        EXPECT_TRUE(near(view.motion_locked_vector(v), r.vector, eps)) << r.scale_in;
        EXPECT_EQ(view.motion_locked_rotation(about_z(50.f)), about_z(50.f));
    }
    EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B][motion-lock] engaged (scale 0, position "
                         "true, rotation false)"),
              3u);
}

TEST_F(DeviceView, MotionLockTurnsRotationsTowardsTheAnchor) {
    const quat h = about_z(10.f);
    struct row {
        float scale;
        quat in, out;
    };
    const row rows[] = {
        {0.f, about_z(70.f), h},
        {1.f, about_z(70.f), about_z(70.f)},
        {0.5f, about_z(70.f), about_z(40.f)},
        {0.5f, -about_z(70.f), about_z(40.f)},  // the other sign of the same turn
        {0.5f, about_z(10.f), h},               // nearly equal: linear form
        {0.5f, quat(0.f, 0.f, 0.f, 0.f), about_z(5.f)},  // nothing: the identity
    };
    for (const auto& r : rows) {
        view.set_motion_lock(vec3(0.f), h, r.scale, false, true);
        EXPECT_TRUE(same_rotation(view.motion_locked_rotation(r.in), r.out, 1e-4f)) << r.scale;
        EXPECT_EQ(view.motion_locked_point(vec3(1.f)), vec3(1.f));
    }
    // A rotation that is not one is stored as the identity.
    view.set_motion_lock(vec3(0.f), quat(nan, 0.f, 0.f, 0.f), 0.f, false, true);
    EXPECT_EQ(view.motion_lock_snapshot()->anchor_rotation, quat(1.f, 0.f, 0.f, 0.f));
}

TEST_F(DeviceView, ClearingTheLockLogsOnlyWhenEngaged) {
    view.clear_motion_lock();
    EXPECT_EQ(logs.count("cleared without compensation"), 0u);
    view.set_motion_lock(vec3(0.f), quat(1.f, 0.f, 0.f, 0.f), 0.f, true, false);
    const auto workspace = view.get_workspace_transform(space::workspace);
    view.clear_motion_lock();
    view.clear_motion_lock();
    EXPECT_FALSE(view.has_motion_lock());
    EXPECT_FALSE(view.motion_lock_snapshot().has_value());
    EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B][motion-lock] cleared without compensation"),
              1u);
    EXPECT_EQ(view.get_workspace_transform(space::workspace).position, workspace.position);
    EXPECT_FALSE(view.disengage_motion_lock());
}

TEST_F(DeviceView, DisengageWithoutARawPoseReleasesWithoutBake) {
    ASSERT_TRUE(view.set_workspace_transform(make({0.1f, 0.f, 0.f}), true, space::workspace));
    view.set_motion_lock(vec3(0.f), quat(1.f, 0.f, 0.f, 0.f), 0.f, true, false);
    EXPECT_TRUE(view.disengage_motion_lock());
    EXPECT_FALSE(view.has_motion_lock());
    EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B][motion-lock] no raw pose available, "
                         "released without bake"),
              1u);
    EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B][motion-lock] disengaged (baked false)"), 1u);
    EXPECT_EQ(view.get_workspace_transform(space::workspace).position, vec3(0.1f, 0.f, 0.f));
}

TEST_F(DeviceView, BakingKeepsTheShownPoseWhereTheLockShowedIt) {
    set_chain(view);
    ASSERT_TRUE(view.set_mount_transform(make({1.f, 0.f, 0.f}, about_z(20.f)), space::mount,
                                         config_scope::session, false));
    view.set_motion_lock({0.1f, 0.1f, 0.1f}, about_x(5.f), 0.25f, true, true);
    view.raw_point = vec3(0.4f, -0.3f, 0.2f);
    view.raw_rotation = about_x(60.f) * about_z(15.f);
    const auto shown_point = [&](bool locked) {
        const vec3 p = locked ? view.motion_locked_point(*view.raw_point) : *view.raw_point;
        return view.convert_point(p, space::device, space::application, conversion_scope::full);
    };
    const auto shown_rotation = [&](bool locked) {
        const quat q =
            locked ? view.motion_locked_rotation(*view.raw_rotation) : *view.raw_rotation;
        return view.convert_rotation(q, space::device, space::application, conversion_scope::full);
    };
    const vec3 p_before = shown_point(true);
    const quat q_before = shown_rotation(true);

    // Clutch navigation re-anchors on every tick: what is shown does not move.
    view.live_motion();
    ASSERT_TRUE(view.has_motion_lock());
    EXPECT_EQ(view.motion_lock_snapshot()->anchor, *view.raw_point);
    EXPECT_TRUE(near(shown_point(true), p_before, 1e-4f));
    EXPECT_TRUE(same_rotation(shown_rotation(true), q_before, 1e-4f));

    view.raw_point = *view.raw_point + vec3(0.2f, 0.f, 0.f);
    const vec3 p_moved = shown_point(true);
    const quat q_moved = shown_rotation(true);
    EXPECT_TRUE(view.disengage_motion_lock());
    EXPECT_FALSE(view.has_motion_lock());
    EXPECT_EQ(logs.count("[motion-lock] disengaged (baked true)"), 1u);
    EXPECT_TRUE(near(shown_point(false), p_moved, 1e-4f));
    EXPECT_TRUE(same_rotation(shown_rotation(false), q_moved, 1e-4f));
}

// ---------------------------------------------------------------- mount and basis

TEST_F(DeviceView, SessionMountIsStoredInMountSpaceAndTurnsThePresetCustom) {
    const transform preset_mount = make({0.f, 0.f, 0.f}, about_z(90.f));
    view.presets[device_config_preset_name::led_front] = {preset_mount, std::nullopt, std::nullopt};
    ASSERT_TRUE(view.apply_preset(device_config_preset_name::led_front, false));
    EXPECT_EQ(view.get_preset_name(), device_config_preset_name::led_front);
    // The same mount as the preset's still counts as changed by hand.
    ASSERT_TRUE(view.set_mount_transform(preset_mount, space::mount, config_scope::session, false));
    EXPECT_EQ(view.get_preset_name(), device_config_preset_name::custom);

    view.set_basis(core::basis_converter(*core::axes::parse("XZ-Y"), false));
    const transform app = make({0.1f, 0.2f, 0.3f}, about_x(30.f));
    ASSERT_TRUE(view.set_mount_transform(app, space::application, config_scope::session, false));
    const transform stored = *view.get_session_mount();
    EXPECT_TRUE(near(stored.position, {0.1f, -0.3f, 0.2f}, eps));
    const transform back = view.get_mount_transform(space::application, config_scope::session);
    EXPECT_TRUE(near(back.position, app.position, eps));
    EXPECT_TRUE(same_rotation(back.rotation, app.rotation, eps));
    // The workspace takes no part in reading or writing the mount.
    ASSERT_TRUE(view.set_workspace_transform(make({5.f, 5.f, 5.f}), true, space::workspace));
    EXPECT_TRUE(near(view.get_mount_transform(space::application, config_scope::session).position,
                     app.position, eps));
    EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B] mount changed : "), 2u);
}

TEST_F(DeviceView, InvalidMountsAreRefusedAndChangeNothing) {
    const transform kept = make({0.1f, 0.f, 0.f});
    ASSERT_TRUE(view.set_mount_transform(kept, space::mount, config_scope::session, false));
    const transform bad[] = {make({nan, 0.f, 0.f}), make({}, quat(0.f, 0.f, 0.f, 0.f)),
                             make({}, quat(1.f, 0.f, 0.f, 0.f), {1.f, 0.f, 1.f})};
    for (auto scope : {config_scope::session, config_scope::device})
        for (const auto& t : bad) {
            EXPECT_FALSE(view.set_mount_transform(t, space::application, scope, false));
            EXPECT_EQ(view.get_session_mount()->position, kept.position);
        }
    EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B] mount rejected, invalid transform : "), 6u);
    EXPECT_EQ(logs.count("device mount storage unavailable"), 0u);
}

TEST_F(DeviceView, WithoutMountStorageTheDeviceScopeFails) {
    EXPECT_FALSE(view.has_device_mount_storage());
    EXPECT_FALSE(view.set_mount_transform(make({}), space::application, config_scope::device,
                                          false));
    EXPECT_FALSE(view.reset_mount(config_scope::device));
    EXPECT_EQ(view.get_mount_transform(space::application, config_scope::device).position,
              vec3(0.f));
    const auto records = logs.records();
    std::size_t warnings = 0;
    for (const auto& r : records)
        if (r.message == "[session #7][torvik3 #1A2B] device mount storage unavailable for this "
                         "device type") {
            ++warnings;
            EXPECT_EQ(r.severity, core::log::severity::WARNING);
            EXPECT_TRUE(r.function == "store_mount_to_device" ||
                        r.function == "load_mount_from_device")
                << r.function;
        }
    EXPECT_EQ(warnings, 3u);
    EXPECT_FALSE(view.try_load_device_mount_rotation().has_value());
}

TEST_F(DeviceView, SessionMountResetGoesBackToDefaultsAndDropsThePivot) {
    const auto live = mount_pivot_count_token::s_live.load();
    ASSERT_TRUE(view.set_mount_transform(make({0.1f, 0.f, 0.f}), space::mount,
                                         config_scope::session, false));
    ASSERT_TRUE(view.set_mount_pivot({0.f, 0.f, 0.2f}, space::application));
    EXPECT_EQ(mount_pivot_count_token::s_live.load(), live + 1);
    EXPECT_TRUE(view.reset_mount(config_scope::session));
    EXPECT_EQ(mount_pivot_count_token::s_live.load(), live);
    EXPECT_FALSE(view.get_session_mount().has_value());
    EXPECT_FALSE(view.has_mount_pivot());
    EXPECT_EQ(view.get_preset_name(), device_config_preset_name::device_defaults);
    EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B] mount reset to default"), 1u);
}

TEST_F(DeviceView, BasisDefaultsToTheIdentityPermutation) {
    EXPECT_EQ(view.get_basis().permutation_to_string(), "XYZ");
    view.set_basis(core::basis_converter(*core::axes::parse("XZ-Y"), false));
    EXPECT_EQ(view.get_basis().permutation_to_string(), "XZ-Y");
    EXPECT_EQ(logs.count(R"([session #7][torvik3 #1A2B] basis changed : basis(permutation="XZ-Y"))"),
              1u);
}

// ---------------------------------------------------------------- mount pivot

TEST_F(DeviceView, PivotCountTokenFollowsEveryRecord) {
    const auto live = mount_pivot_count_token::s_live.load();
    {
        test_view other;
        EXPECT_FALSE(other.set_mount_pivot({nan, 0.f, 0.f}, space::application));
        EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B] mount pivot rejected: non-finite point: "),
                  1u);
        EXPECT_EQ(mount_pivot_count_token::s_live.load(), live);
        EXPECT_FALSE(other.clear_mount_pivot());

        ASSERT_TRUE(other.set_mount_pivot({0.f, 0.f, 0.1f}, space::application));
        ASSERT_TRUE(other.set_mount_pivot({0.f, 0.f, 0.2f}, space::application));  // replaced
        EXPECT_EQ(mount_pivot_count_token::s_live.load(), live + 1);
        ASSERT_TRUE(other.clear_mount_pivot());
        EXPECT_EQ(mount_pivot_count_token::s_live.load(), live);
        EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B] mount pivot cleared"), 1u);
        ASSERT_TRUE(other.set_mount_pivot({0.f, 0.f, 0.3f}, space::application));
        EXPECT_EQ(mount_pivot_count_token::s_live.load(), live + 1);
    }
    EXPECT_EQ(mount_pivot_count_token::s_live.load(), live);  // the view went
    EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B] mount pivot set: vec3(0.000, 0.000, 0.100) "
                         "(device rotation unknown: captured on its first report)"),
              1u);
}

TEST_F(DeviceView, FollowingTheDeviceRotationKeepsThePivotInPlace) {
    ASSERT_TRUE(view.set_mount_transform(make({0.f, 0.f, 0.f}), space::mount,
                                         config_scope::session, false));
    view.mount_version = 3;
    view.mount_rotation = quat(1.f, 0.f, 0.f, 0.f);
    const vec3 pivot(0.2f, 0.f, 0.f);
    ASSERT_TRUE(view.set_mount_pivot(pivot, space::mount));
    EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B] mount pivot set: vec3(0.200, 0.000, 0.000)"),
              1u);
    EXPECT_EQ(logs.count("captured on its first report"), 0u);

    // Not a newer report, or one that leaves the mount where it is: nothing.
    EXPECT_FALSE(view.follow_mount_pivot(about_z(90.f), 3));
    EXPECT_FALSE(view.follow_mount_pivot(quat(1.f, 0.f, 0.f, 0.f), 4));
    EXPECT_EQ(view.get_session_mount()->position, vec3(0.f));

    EXPECT_TRUE(view.follow_mount_pivot(about_z(90.f), 5));
    const transform m = *view.get_session_mount();
    // The device turned the pivot's body point to (0, 0.2, 0); the mount moves it back.
    EXPECT_TRUE(near(m.transform_point(about_z(90.f) * pivot), pivot, eps));
    EXPECT_TRUE(near(*view.get_mount_pivot(space::mount), pivot, eps));
    // A tiny further turn moves the mount less than the announcement threshold.
    EXPECT_FALSE(view.follow_mount_pivot(about_z(90.05f), 6));
    EXPECT_NE(view.get_session_mount()->position, m.position);
}

TEST_F(DeviceView, APivotSetBeforeTheFirstReportCapturesItsRotationThen) {
    ASSERT_TRUE(view.set_mount_pivot({0.2f, 0.f, 0.f}, space::mount));
    // The first report only learns the rotation.
    EXPECT_FALSE(view.follow_mount_pivot(about_z(90.f), 1));
    EXPECT_FALSE(view.get_session_mount().has_value());
    // From then on the pivot holds.
    EXPECT_TRUE(view.follow_mount_pivot(about_z(180.f), 2));
    // The body point is the pivot with the first rotation taken out.
    const transform m = *view.get_session_mount();
    EXPECT_TRUE(near(m.transform_point(about_z(180.f) * vec3(0.f, -0.2f, 0.f)),
                     vec3(0.2f, 0.f, 0.f), eps));
    EXPECT_TRUE(near(m.position, {0.2f, -0.2f, 0.f}, eps));
}

TEST_F(DeviceView, MountPivotAnnounceAdvance) {
    struct row {
        vec3 announced, position;
        bool advanced;
    };
    const row rows[] = {{vec3(0.f), vec3(0.0005f, 0.f, 0.f), false},
                        {vec3(0.f), vec3(0.0006f, 0.f, 0.f), true},
                        {vec3(1.f), vec3(1.f), false}};
    for (const auto& r : rows) {
        vec3 a = r.announced;
        EXPECT_EQ(mount_pivot_announce_advance(a, r.position, 0.0005f), r.advanced);
        EXPECT_EQ(a, r.advanced ? r.position : r.announced);
    }
}

// ---------------------------------------------------------------- presets

TEST_F(DeviceView, APresetNotAllowedWithoutFallbackChangesNothing) {
    ASSERT_TRUE(view.set_mount_transform(make({0.1f, 0.f, 0.f}), space::mount,
                                         config_scope::session, false));
    view.set_basis(core::basis_converter(*core::axes::parse("XZ-Y"), false));
    ASSERT_TRUE(view.set_workspace_transform(make({0.f, 0.3f, 0.f}), true, space::workspace));
    EXPECT_FALSE(view.apply_preset(device_config_preset_name::pellan_zup, false));
    EXPECT_EQ(view.get_preset_name(), device_config_preset_name::custom);
    EXPECT_EQ(view.get_session_mount()->position, vec3(0.1f, 0.f, 0.f));
    EXPECT_EQ(view.get_basis().permutation_to_string(), "XZ-Y");
    EXPECT_EQ(view.get_workspace_transform(space::workspace).position, vec3(0.f, 0.3f, 0.f));
    EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B] preset 'pellan_zup' not allowed for device "
                         "type 'torvik3', keeping current preset 'custom'"),
              1u);

    // With fallback: the device's defaults.
    view.default_preset = {transform::identity(), core::basis_converter{}, std::nullopt};
    EXPECT_TRUE(view.apply_preset(device_config_preset_name::pellan_zup, true));
    EXPECT_EQ(view.get_preset_name(), device_config_preset_name::device_defaults);
    EXPECT_FALSE(view.get_session_mount().has_value());
    EXPECT_EQ(view.get_basis().permutation_to_string(), "XYZ");
    EXPECT_EQ(view.get_workspace_transform(space::workspace).position, vec3(0.f));
    EXPECT_EQ(logs.count("preset 'pellan_zup' not allowed for device type 'torvik3', fallback to "
                         "'device_defaults'"),
              1u);
}

TEST_F(DeviceView, AnAnchoredPresetTurnsCustomOnceTheDeviceTurnsPastTheThreshold) {
    view.presets[device_config_preset_name::arm_front_centered] = {
        make({0.022f, 0.165f, -0.2f}), std::nullopt, std::nullopt};
    view.mount_rotation = about_z(90.f);
    view.mount_version = 2;
    ASSERT_TRUE(view.apply_preset(device_config_preset_name::arm_front_centered, false));
    // The centring offset follows the device's mount rotation.
    EXPECT_TRUE(near(view.get_session_mount()->position, {-0.165f, 0.022f, -0.2f}, eps));
    ASSERT_TRUE(view.get_preset_rotation_at_apply().has_value());
    EXPECT_EQ(view.get_preset_rotation_at_apply()->version, 2u);

    struct report {
        std::uint64_t version;
        float deg;
        bool custom;
    };
    const report reports[] = {
        {2, 120.f, false},  // same version: not looked at
        {3, 90.5f, false},  // below 1 degree: the version is recorded
        {4, 92.f, true},
    };
    for (const auto& r : reports) {
        view.mount_version = r.version;
        view.mount_rotation = about_z(r.deg);
        EXPECT_EQ(view.mark_preset_custom_if_device_rotated(1.f), r.custom) << r.version;
        if (r.version == 3) {
            EXPECT_EQ(view.get_preset_rotation_at_apply()->version, 3u);
        }
    }
    EXPECT_EQ(view.get_preset_name(), device_config_preset_name::custom);
    EXPECT_FALSE(view.get_preset_rotation_at_apply().has_value());
    EXPECT_EQ(logs.count("[session #7][torvik3 #1A2B] preset 'arm_front_centered' now 'custom': "
                         "device rotation moved 2.00 deg since apply (threshold: 1.00 deg)"),
              1u);
}

TEST_F(DeviceView, APivotHoldingThePresetCentreKeepsThePreset) {
    view.presets[device_config_preset_name::arm_front_centered] = {
        make({0.022f, 0.165f, -0.2f}), std::nullopt, std::nullopt};
    view.mount_version = 1;
    ASSERT_TRUE(view.apply_preset(device_config_preset_name::arm_front_centered, false));
    // The mount origin in application space, within 1 mm.
    const vec3 centre = view.convert_point({0.0005f, 0.f, 0.f}, space::mount, space::application,
                                           conversion_scope::full);
    ASSERT_TRUE(view.set_mount_pivot(centre, space::application));
    EXPECT_TRUE(view.mount_pivot_holds_preset_center());
    view.mount_version = 2;
    view.mount_rotation = about_z(30.f);
    EXPECT_FALSE(view.mark_preset_custom_if_device_rotated(1.f));
    EXPECT_EQ(view.get_preset_name(), device_config_preset_name::arm_front_centered);
    // Clearing it takes the turn made meanwhile as the preset's rotation.
    ASSERT_TRUE(view.clear_mount_pivot());
    EXPECT_EQ(view.get_preset_rotation_at_apply()->version, 2u);
    EXPECT_TRUE(same_rotation(view.get_preset_rotation_at_apply()->rotation, about_z(30.f), eps));
    EXPECT_FALSE(view.mark_preset_custom_if_device_rotated(1.f));
}

TEST_F(DeviceView, AnExplicitConfigurationIsCopiedWhole) {
    ASSERT_TRUE(view.set_workspace_transform(make({1.f, 0.f, 0.f}), true, space::workspace));
    device_config c{make({0.f, 0.1f, 0.f}), core::basis_converter(*core::axes::parse("XZ-Y"), false),
                    make({0.f, 0.f, 0.5f})};
    view.copy_config(c);
    EXPECT_EQ(view.get_preset_name(), device_config_preset_name::custom);
    EXPECT_EQ(view.get_session_mount()->position, vec3(0.f, 0.1f, 0.f));
    EXPECT_EQ(view.get_basis().permutation_to_string(), "XZ-Y");
    EXPECT_EQ(view.get_workspace_transform(space::workspace).position, vec3(0.f, 0.f, 0.5f));
}

}  // namespace
}  // namespace korva::service::sessions
