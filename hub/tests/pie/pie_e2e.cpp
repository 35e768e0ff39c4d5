// The pie menus on the built library with a simulated arm and real 3.1
// sessions: the summon's context gathered from the service, the freeze and
// the duck read back from the service's own routes, and their exit undo.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "features/clutch_arm.hpp"
#include "features/undo.hpp"
#include "pie/context.hpp"
#include "pie/force_duck.hpp"
#include "pie/position_freeze.hpp"
#include "service/service_device_settings.hpp"
#include "service/service_management.hpp"
#include "sim/torvik3.hpp"
#include "support/built_service.hpp"
#include "support/log_file.hpp"
#include "support/ws_client.hpp"
#include "views/views_pie.hpp"

namespace pie_e2e {

namespace ds = device_manager::service::service_device_settings;
namespace mg = device_manager::service::service_management;
namespace pf = device_manager::pie::position_freeze;
namespace fd = device_manager::pie::force_duck;
namespace undo = device_manager::features::undo;
namespace tr = device_manager::triggers;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

class PieOnTheLibrary : public ::testing::Test {
protected:
    PieOnTheLibrary() : rig(false) {
        hub_test::use_built_library(rig);
        for (const auto& id : mg::opted_in_sessions_snapshot()) mg::forget_session_experimental(id);
        device_manager::framework::WindowConfig row;
        row.label = "pie";
        row.url = "windows/pie/index.html";
        row.width = 600;
        row.height = 600;
        rig.app.table = {row};
        rig.app.screens = {device_manager::framework::MonitorInfo{"M0", 0, 0, 1920, 1080, 1, true}};
        rig.app.state().manage(std::make_shared<device_manager::views::views_pie::PieState>());
        rig.app.write_settings({{"experimentalUiVisible", true}, {"experimentalApiEnabled", true}});
        device_manager::features::clutch_arm::HOLDERS = 0;
        fd::PIE_OPEN = false;
        pf::OPEN = false;
        fd::reset_for_test();
        pf::reset_for_test();
        undo::reset_for_test();
    }
    ~PieOnTheLibrary() override {
        fd::PIE_OPEN = false;
        pf::OPEN = false;
        (void)rig.run(mg::shutdown_embedded_service());
        mg::replace_service_manager_for_test(nullptr);
        undo::reset_for_test();
    }
    void start() {
        rig.write_embedded_config(hub_test::embedded_service_config(ports, {arm.path()}));
        mg::replace_service_manager_for_test(rig.managed);
        rig.run(mg::run_preflight(rig.managed));
        ASSERT_TRUE(rig.manager().state.online) << log.text();
        ASSERT_TRUE(hub_test::eventually([&] { return rig.run(ds::resolve_device("0A3F")).has_value(); }, 120s))
            << log.text();
    }
    std::string open_session(korva::test::ws_client& session) {
        EXPECT_TRUE(session.upgraded());
        return korva::test::receive_session_hello(session).id;
    }
    Json read(const std::string& route) {
        const auto reply = rig.run(mg::service_call_raw("GET", route));
        if (!reply) return Json();
        const auto body = Json::parse(reply->body, nullptr, false);
        return body.is_object() && body.contains("data") ? body["data"] : body;
    }
    unsigned write(const std::string& method, const std::string& route, Json body) {
        const auto reply = rig.run(mg::service_call_raw(method, route, std::move(body)));
        return reply ? reply->status : 0;
    }
    static std::string gain_route(const std::string& id) { return "*torvik/0/config/filters/force_scale?session=" + id; }
    static std::string navigation_route(const std::string& id) { return "*torvik/0/config/navigation?session=" + id; }
    // The menu as the window's show and close steps drive it.
    void show_quick_actions() {
        fd::PIE_OPEN = true;
        rig.run(fd::duck());
        pf::OPEN = true;
        rig.run(pf::freeze());
    }

    hub_test::LogFile log{device_manager::framework::LogLevel::Debug};
    hub_test::ServiceRig rig;
    korva::test::host_ports ports;
    korva::sim::torvik3 arm;
};

class PieArmHoldsE2e : public PieOnTheLibrary {};

TEST_F(PieArmHoldsE2e, AnOpenMenuFreezesAndDucksAndItsCloseGivesBoth) {
    start();
    korva::test::ws_client session(ports.ws, "/?preview=true&profile=app.x");
    const auto id = open_session(session);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(write("POST", gain_route(id), {{"gain", 0.6}}), 200u) << read(gain_route(id));

    show_quick_actions();
    auto clutch = read(navigation_route(id));
    EXPECT_EQ(clutch["clutch"]["engaged"], true) << clutch;
    EXPECT_EQ(clutch["clutch"]["motion_scale"], 0) << clutch;
    EXPECT_EQ(clutch["clutch"]["force_scale"], 0) << clutch;
    EXPECT_EQ(clutch["clutch"]["components"], "position") << clutch;
    EXPECT_EQ(read(gain_route(id))["gain"], 0) << log.text();
    EXPECT_EQ(pf::frozen(), (std::vector<std::string>{id}));

    fd::PIE_OPEN = false;
    rig.run(fd::restore());
    pf::OPEN = false;
    rig.run(pf::release());
    EXPECT_DOUBLE_EQ(read(gain_route(id))["gain"].get<double>(), 0.6) << log.text();
    EXPECT_NE(read(navigation_route(id)), clutch) << "the freeze is deleted";
    EXPECT_TRUE(fd::ducked().empty());
    EXPECT_TRUE(pf::frozen().empty());
}

TEST_F(PieArmHoldsE2e, QuittingWithTheMenuOpenUndoesBothWithinTheBound) {
    start();
    korva::test::ws_client session(ports.ws, "/?preview=true&profile=app.x");
    const auto id = open_session(session);
    ASSERT_EQ(write("POST", gain_route(id), {{"gain", 0.6}}), 200u);
    show_quick_actions();
    ASSERT_EQ(fd::ducked().size(), 1u) << log.text();
    const auto frozen = read(navigation_route(id));
    ASSERT_EQ(frozen["clutch"]["engaged"], true) << frozen;
    undo::add_exit_undo("pie-freeze", pf::release_on_exit);
    undo::add_exit_undo("pie-duck", fd::restore_on_exit);
    rig.run(undo::run_exit_undos());
    EXPECT_DOUBLE_EQ(read(gain_route(id))["gain"].get<double>(), 0.6) << log.text();
    EXPECT_NE(read(navigation_route(id)), frozen);
    EXPECT_FALSE(log.has("still ducked at exit"));
    EXPECT_FALSE(log.has("still clutched at exit"));
}

class PieSummonE2e : public PieOnTheLibrary {};

TEST_F(PieSummonE2e, TheContextCarriesTheArmsLiveScaleAndTheSessionsFrames) {
    start();
    korva::test::ws_client session(ports.ws, "/?preview=true&profile=app.x");
    const auto id = open_session(session);
    const auto device = rig.run(ds::resolve_device("0A3F"));
    ASSERT_TRUE(device);
    const auto slash = device->device_path.find('#');
    const auto prefix = device->device_path.substr(0, slash) + "/0A3F/";
    ASSERT_EQ(write("PATCH", prefix + "state/transform?session=" + id,
                    {{"transform", {{"scale", {{"x", 2}, {"y", 2}, {"z", 2}}}}}}),
              200u);
    tr::Summon s;
    s.roots = {{"quick-actions", {tr::RequiresActiveSession{}}}};
    rig.run(device_manager::pie::context::evaluate_and_show(s, rig.app));
    const auto shown = rig.app.events("pie-context");
    ASSERT_EQ(shown.size(), 1u) << log.text();
    auto c = shown[0].payload;
    EXPECT_EQ(c["activeSession"]["sessionId"], id);
    ASSERT_EQ(c["devices"].size(), 1u);
    EXPECT_EQ(c["devices"][0]["deviceId"], "0A3F");
    EXPECT_EQ(c["devices"][0]["deviceType"], device->device_path.substr(0, slash));
    EXPECT_EQ(c["devices"][0]["currentScale"], 2.0) << c;
    EXPECT_EQ(c["primaryDeviceId"], "0A3F");
    EXPECT_EQ(c["supportsWorkspacePivot"], true) << rig.manager().version;
    EXPECT_TRUE(log.has("[PIE] frame for 0A3F: session=" + id));
}

}  // namespace pie_e2e
