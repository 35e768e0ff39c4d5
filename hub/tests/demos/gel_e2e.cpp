// The gel demo with the built library and a simulated arm: the demo's own
// session, the recognition, forces that press the cursor out of the sheet
// and none far from it, a replug mid-demo, and the stop's zero force.
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demos/drawn_cursor.hpp"
#include "demos/gel.hpp"
#include "service/service_device.hpp"
#include "sim/replug_port.hpp"
#include "sim/torvik3.hpp"
#include "support/built_service.hpp"
#include "support/http_client.hpp"
#include "support/log_file.hpp"
#include "support/sim_arm.hpp"

namespace gel_e2e {

namespace gel = device_manager::demos::gel;
namespace gr = device_manager::demos::gel_runner;
namespace mg = device_manager::service::service_management;
namespace sd = device_manager::service::service_device;
using Json = device_manager::ordered_json;
using demo_e2e::Vec;
using namespace std::chrono_literals;

bool zero(const Vec& v) { return v[0] == 0 && v[1] == 0 && v[2] == 0; }

class GelE2e : public ::testing::Test {
protected:
    const std::vector<Vec>& forces(korva::sim::torvik3& arm) { return force_logs.of(arm); }
    korva::test::arm_force_logs force_logs;
    GelE2e() : rig(false) { hub_test::use_built_library(rig); }
    ~GelE2e() override {
        (void)rig.run(gel::gel_stop());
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
        // The simulated arm reports itself left-handed.
        korva::test::http_client http(ports.http);
        ASSERT_EQ(http.request("POST", "/*torvik/0/config/handedness", "\"right\"").status, 200);
        ASSERT_TRUE(hub_test::eventually([&] {
            return http.get("/*torvik/0/config/handedness").body.find("right") != std::string::npos;
        })) << http.get("/*torvik/0/config/handedness").body;
    }
    void start_gel() {
        auto factory = [this](device_manager::demos::StopReceiver stop,
                              device_manager::demos::ParamReceiver<gr::GelParams> params) {
            return gr::run(rig.app, arm_id, std::nullopt, std::move(stop), std::move(params));
        };
        rig.run(gel::slot().start(rig.app.runtime(), arm_id, gr::GelParams{}, factory));
        ASSERT_TRUE(hub_test::eventually([&] { return log.has("[gel] Detected "); }, 120s)) << log.text();
        drawn.wait_for_preset();
    }
    // The sheet's target once the arm reports `p` (m): read from "gel-state".
    Vec target_at(korva::sim::torvik3& arm, const Vec& p) { return drawn.at(arm, p); }
    // The arm position whose target is `want`, from the map's three columns.
    Vec solve(korva::sim::torvik3& arm, const Vec& want) {
        const Vec base{0.0, 0.0, 0.0};
        const auto t0 = target_at(arm, base);
        std::array<Vec, 3> col;
        for (int i = 0; i < 3; ++i) {
            Vec p = base;
            p[i] = 0.01;
            const auto t = target_at(arm, p);
            for (int k = 0; k < 3; ++k) col[i][k] = (t[k] - t0[k]) / 0.01;
        }
        map = col;
        // Cramer's rule on columns col[0..2] for (want - t0).
        const Vec b{want[0] - t0[0], want[1] - t0[1], want[2] - t0[2]};
        auto det = [](const Vec& a, const Vec& c, const Vec& d) {
            return a[0] * (c[1] * d[2] - c[2] * d[1]) - c[0] * (a[1] * d[2] - a[2] * d[1]) + d[0] * (a[1] * c[2] - a[2] * c[1]);
        };
        const double D = det(col[0], col[1], col[2]);
        return {det(b, col[1], col[2]) / D, det(col[0], b, col[2]) / D, det(col[0], col[1], b) / D};
    }
    // Whether a force on the arm, in its own frame, points up in the scene.
    double upward(const Vec& f) const { return f[0] * map[0][1] + f[1] * map[1][1] + f[2] * map[2][1]; }
    // Waits for forces sent after now (they trail the position).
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
    demo_e2e::DrawnCursor drawn{rig.app, log, "gel-state"};
};

TEST_F(GelE2e, TheCursorPressedIntoTheSheetIsPushedUpAndTheStopLeavesZero) {
    korva::sim::torvik3 arm;
    drawn.home(arm);
    start_service(arm.path());
    start_gel();
    EXPECT_TRUE(log.has("[gel] Detected torvik3 (right-handed), workspaceScale=4.67")) << log.text();

    korva::test::http_client http(ports.http);
    EXPECT_TRUE(hub_test::eventually([&] {
        return http.get("/3.1/sessions").body.find("co.korva.hub::demo-gel") != std::string::npos;
    })) << http.get("/3.1/sessions").body;

    // Far above the sheet: nothing pushes.
    const auto above = solve(arm, {0.0, 1.0, 0.0});
    (void)target_at(arm, above);
    auto far = forces_after(arm, 20);
    EXPECT_TRUE(zero(far.back())) << far.back()[0] << " " << far.back()[1] << " " << far.back()[2];

    // Just above the middle node, pressing into it.
    const auto press = solve(arm, {0.05, 0.04, 0.05});
    const auto t = target_at(arm, press);
    EXPECT_NEAR(t[1], 0.04, 0.01);
    // The sheet gives way and swings back: wait for a moment of contact.
    Vec pressed{};
    EXPECT_TRUE(hub_test::eventually([&] {
        const auto& f = forces(arm);
        if (f.empty() || zero(f.back())) return false;
        pressed = f.back();
        return true;
    }, 120s)) << "no force in the sheet";
    EXPECT_GT(upward(pressed), 0) << pressed[0] << " " << pressed[1] << " " << pressed[2];

    rig.run(gel::gel_stop());
    EXPECT_TRUE(log.has("[gel] Runner stopped"));
    EXPECT_TRUE(log.has("[gel] Stopped"));
    // The service sends zero only until the arm idles, which a loaded machine
    // can pass before the stop returns: the last force the arm was sent is zero.
    EXPECT_TRUE(hub_test::eventually([&] {
        const auto& f = forces(arm);
        return !f.empty() && zero(f.back());
    }, 120s)) << "the stop leaves the arm at zero force";
}

TEST_F(GelE2e, AReplugMidDemoBringsTheForcesBackWithoutAStop) {
    korva::sim::torvik3 first;
    drawn.home(first);
    korva::sim::replug_port link(first.path());
    start_service(link.path());
    start_gel();
    const auto press = solve(first, {0.05, 0.04, 0.05});
    (void)target_at(first, press);
    ASSERT_TRUE(hub_test::eventually([&] {
        const auto& f = forces(first);
        return !f.empty() && !zero(f.back());
    }, 120s)) << "no force in the sheet";

    korva::sim::torvik3 second;
    korva::sim::torvik3::motion m;
    m.position = {static_cast<float>(press[0]), static_cast<float>(press[1]), static_cast<float>(press[2])};
    second.set_motion(m);
    link.point_at(second.path());
    first.device().hang_up();
    EXPECT_TRUE(hub_test::eventually([&] {
        const auto& f = forces(second);
        return !f.empty() && !zero(f.back());
    }, 120s)) << log.text();
    EXPECT_FALSE(log.has("[gel] Runner stopped"));
}

}  // namespace gel_e2e
