// The demo panel's status line as a user reads it while demos follow one
// another on one arm and while another application holds that arm: the
// built program with a simulated arm, its panel pressed through XTest, the
// line's every text recorded in the page, and the arm's forces read back.
#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "e2e/program_fixture.hpp"
#include "support/holding_session.hpp"
#include "support/hub_devices.hpp"
#include "support/sim_arm.hpp"

// Last: Xlib's macros clash with the headers above.
#include "support/x_user.hpp"

using namespace hub_program;

namespace {

// Inside the cube and the gel sheet of a right-handed arm under the demos'
// cursor preset: either demo pushes back there.
constexpr korva::sim::torvik3::float3 pressing_in{-0.032714f, -0.175714f, 0.211429f};

class DemoPanel : public ProgramE2e {
protected:
    void SetUp() override {
        ProgramE2e::SetUp();
        if (IsSkipped()) return;
        if (listening(10000)) GTEST_SKIP() << "port 10000 is taken: the program would find that service instead";
        write_service_config(home, ports, {arm.path()});
        hub.emplace(home, driver);
        ASSERT_TRUE(hub->started());
        window = hub_test::wait_for_window(display, "Korva Hub", 120s);
        ASSERT_TRUE(window);
        ASSERT_TRUE(eventually([&] { return listening(ports.http); }, 120s));
        ASSERT_TRUE(eventually([&] {
            return route_data(ports.http, "/3.1/devices").value("torvik3", Json::array()).size() == 1;
        }, 120s)) << route_data(ports.http, "/3.1/devices");
        ASSERT_EQ(make_first_arm_right_handed(ports.http), "");
        arm_id = route_data(ports.http, "/3.1/devices")["torvik3"][0]["device_id"].get<std::string>();
        ASSERT_TRUE(eventually([&] { return status_of("demo-arm", "value") == arm_id; }, 120s));
        const auto listed = hub_test::named_devices(driver, 1);
        ASSERT_TRUE(listed.is_object()) << listed;
        arm_name = listed["devices"][0]["name"].get<std::string>() + " (" + arm_id + ")";
        // Every text the status line takes from here on, in order.
        ASSERT_EQ(driver.run("const s = document.getElementById('demo-status'); window.__statuses = [];"
                             "new MutationObserver(() => window.__statuses.push(s.textContent))"
                             ".observe(s, {childList: true, characterData: true, subtree: true}); return true;"),
                  Json({{"ok", true}}));
    }
    void TearDown() override {
        if (hub) {
            EXPECT_EQ(hub->end(), 0);
        }
        ProgramE2e::TearDown();
    }
    std::string status_of(const std::string& id, const std::string& property = "textContent") const {
        const auto r = driver.run("return document.getElementById('" + id + "')." + property + ";");
        return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : r.dump();
    }
    std::string status() const { return status_of("demo-status"); }
    Json statuses() const {
        const auto r = driver.run("return window.__statuses;");
        return r.contains("ok") ? r["ok"] : r;
    }
    bool has_session(const std::string& profile) const {
        return korva::test::http_client(ports.http).get("/3.1/sessions").body.find(profile) != std::string::npos;
    }
    // The button pressed until the demo's session shows: the panel lists the
    // arm within its second's refresh, and until then a press starts nothing.
    bool start(const std::string& demo) {
        return eventually([&] {
            hub_test::press_element(display, *window, driver, "demo-" + demo);
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (std::chrono::steady_clock::now() < end)
                if (has_session("co.korva.hub::demo-" + demo)) return true;
            return false;
        }, 120s);
    }
    // The arm pressed into the demo's body until a force pushes back.
    bool pushed_back() {
        const auto from = forces.read().size();
        korva::sim::torvik3::motion m;
        m.position = pressing_in;
        arm.set_motion(m);
        return pushed_since(forces, from);
    }
    std::string running(const std::string& demo) const { return demo + " demo running on arm " + arm_name; }

    korva::sim::torvik3 arm;
    korva::test::cursor_force_log forces{arm};
    const korva::test::host_ports ports{};
    hub_test::PageDriver driver{home.path() / "run" / "page-driver.sock"};
    std::optional<hub_test::HubRun> hub;
    std::optional<Window> window;
    std::string arm_id;
    std::string arm_name;  // as the Devices panel names it
};

}  // namespace

// Gel, then Stop demos, then Cube: the session the page has just stopped is
// the hub's own and on its way out, never a holder to name, and the cube
// gets the arm.
TEST_F(DemoPanel, TheNextDemoAfterAStopRunsWithoutARefusal) {
    ASSERT_TRUE(start("gel"));
    ASSERT_TRUE(pushed_back()) << "no force in the sheet";
    ASSERT_TRUE(hub_test::press_element(display, *window, driver, "demo-stop-demos"));
    ASSERT_TRUE(eventually([&] { return status() == "stopped"; })) << status();
    ASSERT_TRUE(eventually([&] {
        const auto& f = forces.read();
        return !f.empty() && zero(f.back());
    })) << "the stop leaves the arm at zero force";
    ASSERT_TRUE(start("cube"));
    EXPECT_TRUE(pushed_back()) << "no force in the cube";
    EXPECT_TRUE(eventually([&] { return status() == running("Cube"); })) << status();
    for (const auto& text : statuses())
        EXPECT_EQ(text.get<std::string>().find("is held by"), std::string::npos) << statuses();
}

// Another application drives the arm: the gel demo names that application
// and says it starts by itself, and once its session has closed the line
// says the demo runs, which it does.
TEST_F(DemoPanel, ARefusalNamesAnotherApplicationAndGoesWhenTheArmIsFree) {
    hub_test::HoldingSession holder(ports.ws, "co.example::holder", arm_id);
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(start("gel"));
    const std::string refusal = arm_name + " is held by holder (co.example): the demo cannot move it. "
                                "It starts by itself once the arm is free: close holder (co.example) or end its session.";
    ASSERT_TRUE(eventually([&] { return status() == refusal; }, 120s)) << status();
    holder.close();
    EXPECT_TRUE(pushed_back()) << "no force in the sheet";
    EXPECT_TRUE(eventually([&] { return status() == running("Gel"); })) << status() << "\n" << statuses();
}

// The page loaded again while the gel demo runs (Support, then back to the
// hub) says which demo runs on which arm, and its Stop stops it.
TEST_F(DemoPanel, APageLoadedWhileADemoRunsSaysSoAndStopsIt) {
    ASSERT_TRUE(start("gel"));
    ASSERT_TRUE(pushed_back()) << "no force in the sheet";
    ASSERT_TRUE(eventually([&] { return status() == running("Gel"); })) << status();
    ASSERT_TRUE(hub_test::press_element(display, *window, driver, "support-link"));
    ASSERT_TRUE(eventually([&] {
        return driver.run_in("/support", "return !!document.getElementById('support-back');", 5s) == Json({{"ok", true}});
    })) << "the support page never showed";
    ASSERT_TRUE(hub_test::press_element(display, *window, driver, "support-back", "/support"));
    ASSERT_TRUE(eventually([&] {
        return driver.run("if (location.pathname !== '/') return false; await window.korvaPage.ready; return true;") ==
               Json({{"ok", true}});
    })) << driver.run("return location.pathname;");
    EXPECT_TRUE(eventually([&] { return status() == running("Gel"); })) << status();
    EXPECT_TRUE(eventually([&] { return status_of("demo-arm", "value") == arm_id; })) << status_of("demo-arm", "value");
    ASSERT_TRUE(hub_test::press_element(display, *window, driver, "demo-stop-demos"));
    EXPECT_TRUE(eventually([&] { return status() == "stopped"; })) << status();
    EXPECT_TRUE(eventually([&] { return !has_session("co.korva.hub::demo-gel"); })) << "the gel demo's session stays open";
}
