// The cube and gamepad demos with the built library and a simulated arm: the
// cube's own session, forces that push the cursor out of the cube and none
// far from it, the stop's zero force; the gamepad's missing pad told to the
// page with no force ever sent, and its connect error with no service.
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demos/cube.hpp"
#include "demos/cube_runner.hpp"
#include "demos/drawn_cursor.hpp"
#include "demos/gamepad.hpp"
#include "demos/gamepad_runner.hpp"
#include "service/service_device.hpp"
#include "sim/torvik3.hpp"
#include "support/built_service.hpp"
#include "support/http_client.hpp"
#include "support/log_file.hpp"
#include "support/stub_server.hpp"
#include "support/sim_arm.hpp"

namespace cube_e2e {

namespace cube = device_manager::demos::cube;
namespace cr = device_manager::demos::cube_runner;
namespace cs = device_manager::demos::cube_sim;
namespace gp = device_manager::demos::gamepad;
namespace gpr = device_manager::demos::gamepad_runner;
namespace gm = device_manager::demos::gamepad_map;
namespace mg = device_manager::service::service_management;
namespace sd = device_manager::service::service_device;
using Json = device_manager::ordered_json;
using Vec = std::array<double, 3>;
using namespace std::chrono_literals;

bool zero(const Vec& v) { return v[0] == 0 && v[1] == 0 && v[2] == 0; }

cs::CubeParams panel() {
    return {100, 0.02, 0.4, false, {0.55, 0, 0}, 0.5, 2, 0.01, 0};
}

class CubeE2e : public ::testing::Test {
protected:
    const std::vector<Vec>& forces(korva::sim::torvik3& arm) { return force_logs.of(arm); }
    korva::test::arm_force_logs force_logs;
    CubeE2e() : rig(false) { hub_test::use_built_library(rig); }
    ~CubeE2e() override {
        (void)rig.run(cube::cube_stop());
        (void)rig.run(gp::gamepad_stop());
        (void)rig.run(mg::shutdown_embedded_service());
        mg::replace_service_manager_for_test(nullptr);
    }
    void start_service(const std::string& port) {
        rig.write_embedded_config(hub_test::embedded_service_config(ports, {port}));
        mg::replace_service_manager_for_test(rig.managed);
        rig.run(mg::run_preflight(rig.managed));
        ASSERT_TRUE(rig.manager().state.online) << log.text();
        Json listed;
        ASSERT_TRUE(hub_test::eventually(
            [&] {
                const auto r = rig.run(sd::get_device_extras());
                listed = r ? Json::parse(*r, nullptr, false) : Json();
                return listed.is_object() && listed["devices"].size() == 1;
            },
            120s))
            << listed << log.text();
        arm_id = listed["devices"][0]["id"];
        korva::test::http_client http(ports.http);
        ASSERT_EQ(http.request("POST", "/*torvik/0/config/handedness", "\"right\"").status, 200);
        ASSERT_TRUE(hub_test::eventually([&] {
            return http.get("/*torvik/0/config/handedness").body.find("right") != std::string::npos;
        })) << http.get("/*torvik/0/config/handedness").body;
    }
    // The scene point drawn once the arm reports `p` (m), away from the cube.
    Vec drawn_at(korva::sim::torvik3& arm, const Vec& p) { return drawn.at(arm, p); }
    // The arm position whose scene point is `want`, from the map's columns
    // measured well outside the cube, where the drawn point is the cursor.
    Vec solve(korva::sim::torvik3& arm, const Vec& want) {
        const Vec base{0.15, 0.15, 0.15};
        const auto t0 = drawn_at(arm, base);
        for (int i = 0; i < 3; ++i) {
            Vec p = base;
            p[i] += 0.01;
            const auto t = drawn_at(arm, p);
            for (int k = 0; k < 3; ++k) map[i][k] = (t[k] - t0[k]) / 0.01;
        }
        const Vec b{want[0] - t0[0], want[1] - t0[1], want[2] - t0[2]};
        auto det = [](const Vec& a, const Vec& c, const Vec& d) {
            return a[0] * (c[1] * d[2] - c[2] * d[1]) - c[0] * (a[1] * d[2] - a[2] * d[1]) + d[0] * (a[1] * c[2] - a[2] * c[1]);
        };
        const double D = det(map[0], map[1], map[2]);
        return {base[0] + det(b, map[1], map[2]) / D, base[1] + det(map[0], b, map[2]) / D,
                base[2] + det(map[0], map[1], b) / D};
    }
    // A force on the arm, in its own frame, along the scene's x.
    double along_x(const Vec& f) const { return f[0] * map[0][0] + f[1] * map[1][0] + f[2] * map[2][0]; }
    std::vector<Vec> forces_after(korva::sim::torvik3& arm, std::size_t more) {
        const auto before = forces(arm).size();
        EXPECT_TRUE(hub_test::eventually([&] { return forces(arm).size() >= before + more; }, 120s));
        const auto& all = forces(arm);
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }

    hub_test::LogFile log{device_manager::framework::LogLevel::Info};
    hub_test::ServiceRig rig;
    korva::test::host_ports ports;
    std::string arm_id;
    std::array<Vec, 3> map{};
    demo_e2e::DrawnCursor drawn{rig.app, log, "cube-state"};
};

TEST_F(CubeE2e, TheCursorInTheCubeIsPushedOutAndTheStopLeavesZero) {
    korva::sim::torvik3 arm;
    drawn.home(arm);
    start_service(arm.path());
    auto factory = [this](device_manager::demos::StopReceiver stop, device_manager::demos::ParamReceiver<cs::CubeParams> p) {
        return cr::run(rig.app, arm_id, std::nullopt, std::move(stop), std::move(p));
    };
    rig.run(cube::slot().start(rig.app.runtime(), arm_id, panel(), factory));
    ASSERT_TRUE(hub_test::eventually([&] { return log.has("[cube] Detected "); }, 120s)) << log.text();
    EXPECT_TRUE(log.has("[cube] Detected torvik3 (right-handed), workspaceScale=4.67")) << log.text();
    drawn.wait_for_preset();
    korva::test::http_client http(ports.http);
    EXPECT_TRUE(hub_test::eventually([&] {
        return http.get("/3.1/sessions").body.find("co.korva.hub::demo-cube") != std::string::npos;
    })) << http.get("/3.1/sessions").body;

    // Far from the cube and from the start target: nothing pushes.
    const auto far_point = solve(arm, {0.0, 0.0, 0.9});
    (void)drawn_at(arm, far_point);
    auto far = forces_after(arm, 20);
    EXPECT_TRUE(zero(far.back())) << far.back()[0] << " " << far.back()[1] << " " << far.back()[2];

    // Pressed into the +x face: pushed out along +x.
    const auto pressed_at = solve(arm, {0.40, 0.1, -0.1});
    (void)drawn_at(arm, pressed_at);
    Vec pressed{};
    EXPECT_TRUE(hub_test::eventually([&] {
        const auto& f = forces(arm);
        if (f.empty() || zero(f.back())) return false;
        pressed = f.back();
        return true;
    }, 120s)) << "no force in the cube";
    EXPECT_GT(along_x(pressed), 0) << pressed[0] << " " << pressed[1] << " " << pressed[2];

    rig.run(cube::cube_stop());
    EXPECT_TRUE(log.has("[cube] Runner stopped"));
    EXPECT_TRUE(log.has("[cube] Stopped"));
    // The service sends zero only until the arm idles, which a loaded machine
    // can pass before the stop returns: the last force the arm was sent is zero.
    EXPECT_TRUE(hub_test::eventually([&] {
        const auto& f = forces(arm);
        return !f.empty() && zero(f.back());
    }, 120s)) << "the stop leaves the arm at zero force";
}

TEST_F(CubeE2e, TheGamepadTellsThePageThereIsNoPadAndSendsNoForce) {
    korva::sim::torvik3 arm;
    start_service(arm.path());
    auto factory = [this](device_manager::demos::StopReceiver stop, device_manager::demos::ParamReceiver<gm::GamepadParams> p) {
        return gpr::run(rig.app, arm_id, std::move(stop), std::move(p));
    };
    rig.run(gp::slot().start(rig.app.runtime(), arm_id, gm::GamepadParams{}, factory));
    const std::string why(device_manager::demos::virtual_pad::unavailable_text);
    ASSERT_TRUE(hub_test::eventually([&] { return !rig.app.events("gamepad-error").empty(); }, 120s)) << log.text();
    EXPECT_EQ(rig.app.events("gamepad-error").front().payload, why);
    EXPECT_TRUE(log.has("[gamepad] Starting runner for device " + arm_id));
    EXPECT_TRUE(log.has("ERROR") || log.has("error")) << log.text();
    EXPECT_TRUE(log.has("[gamepad] " + why));
    for (const auto& f : forces(arm)) EXPECT_TRUE(zero(f)) << "a force from the gamepad's session";
}

TEST_F(CubeE2e, TheGamepadWithNoServiceSaysItCouldNotConnect) {
    // Nothing listens where the manager points: not its default ports either,
    // which another test's service may hold.
    rig.write_embedded_config(hub_test::embedded_service_config(ports, {}));
    mg::replace_service_manager_for_test(rig.managed);
    rig.manager().config.ws_port = hub_test::closed_port();
    auto factory = [this](device_manager::demos::StopReceiver stop, device_manager::demos::ParamReceiver<gm::GamepadParams> p) {
        return gpr::run(rig.app, "04A1", std::move(stop), std::move(p));
    };
    rig.run(gp::slot().start(rig.app.runtime(), "04A1", gm::GamepadParams{}, factory));
    ASSERT_TRUE(hub_test::eventually([&] { return !rig.app.events("gamepad-error").empty(); }, 120s)) << log.text();
    EXPECT_EQ(rig.app.events("gamepad-error").front().payload, "Could not connect to the haptic service.");
    EXPECT_TRUE(log.has("[gamepad] Failed to connect after 5 attempts"));
}

}  // namespace cube_e2e
