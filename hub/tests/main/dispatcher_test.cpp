#include "main/dispatcher.hpp"

#include <fstream>
#include <future>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "hid/manager/debug_state.hpp"
#include "hid/manager/manual_clock.hpp"
#include "main/command_table.hpp"
#include "main/managed_state.hpp"
#include "service/activity.hpp"
#include "views/views_overlay.hpp"
#include "views/views_pie.hpp"
#include "support/fake_app.hpp"

#ifndef KORVA_HUB_TEST_DIR
#error "KORVA_HUB_TEST_DIR names the hub's test sources"
#endif

namespace {

namespace dm = device_manager;
namespace dp = device_manager::dispatcher;
using Json = device_manager::ordered_json;
using dm::framework::Answer;

// The application's handler for page calls, over a fake application with
// the program's managed state.
struct Rig {
    hub_test::FakeApp app;
    dm::shell::Hooks hooks;
    dm::framework::Commands commands{app.runtime()};
    Rig() {
        dm::shell::register_managed_state(app.state(), dm::firmware::firmware_releases::create_firmware_state());
        dp::register_commands(commands, app, hooks);
    }
    // None: not handled (the framework answers "not found").
    std::optional<Answer> call(const std::string& name, Json args = Json::object()) {
        auto answer = std::make_shared<std::promise<Answer>>();
        auto got = answer->get_future();
        if (!commands.dispatch({name, std::move(args), "main", "main"}, dm::framework::Reply([answer](Answer a) {
                                   answer->set_value(std::move(a));
                               })))
            return std::nullopt;
        if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("no answer");
        return got.get();
    }
};

std::string golden() {
    std::ifstream in(std::string(KORVA_HUB_TEST_DIR) + "/main/command_table.golden");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CommandTable, MatchesTheGoldenListAndItsCounts) {
    const auto& table = dp::command_table();
    EXPECT_EQ(dp::describe(table), golden());
    ASSERT_EQ(table.size(), 130u);
    std::set<std::string_view> names;
    std::size_t sync = 0;
    for (const auto& r : table) {
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
        sync += r.runs == dp::Runs::Sync;
        EXPECT_EQ(dp::find_row(r.name), &r);
    }
    EXPECT_EQ(sync, 37u);
    EXPECT_EQ(table.size() - sync, 93u);
}

TEST(CommandTable, RegisteredCommandsAreExactlyTheTableRows) {
    Rig rig;
    EXPECT_EQ(dp::table_mismatches(rig.commands), std::vector<std::string>{});
}

// Every way a registration can stray from the table is named: a row run the
// other way, a row left out, a name registered twice, a name the table lacks.
TEST(CommandTable, AStrayRegistrationIsNamed) {
    hub_test::FakeApp app;
    dm::framework::Commands commands{app.runtime()};
    const auto sync = [](const dm::framework::Args&, const dm::framework::Invocation&) -> Answer { return Json(); };
    const auto async = [](dm::framework::Args, dm::framework::Invocation) -> dm::framework::Task<Answer> {
        co_return Json();
    };
    for (const auto& r : dp::command_table()) {
        if (r.name == "unlock_secrets") continue;
        const bool as_sync = (r.runs == dp::Runs::Sync) != (r.name == "set_crash_reporting");
        if (as_sync)
            commands.add_sync(std::string(r.name), sync);
        else
            commands.add_async(std::string(r.name), async);
    }
    commands.add_sync("gel_config", sync);
    commands.add_async("gel_config", async);
    commands.add_sync("not_a_command", sync);
    EXPECT_EQ(dp::table_mismatches(commands), (std::vector<std::string>{
                                                  "set_crash_reporting: registered async, the table says sync",
                                                  "unlock_secrets: in the table but not registered",
                                                  "gel_config: registered 3 times",
                                                  "not_a_command: registered but not in the table",
                                              }));
}

TEST(Dispatcher, NamesMatchExactly) {
    Rig rig;
    for (const char* name : {"Set_tray_tooltip", " set_tray_tooltip", "set_tray_tooltip ", "SET_TRAY_TOOLTIP", ""})
        EXPECT_FALSE(rig.call(name, {{"tooltip", "x"}})) << "'" << name << "'";
    const auto answer = rig.call("set_tray_tooltip", {{"tooltip", "x"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), "Tray not initialized");
}

struct BindCase {
    const char* command;
    Json args;
    const char* error;  // empty: binds
};

TEST(Dispatcher, BindingNamesCommandAndKey) {
    const std::vector<BindCase> cases{
        {"set_crash_reporting", Json::object(), "invalid args `enabled` for command `set_crash_reporting`: missing required key"},
        {"set_crash_reporting", {{"enabled", "true"}},
         "invalid args `enabled` for command `set_crash_reporting`: invalid type: a string, expected a boolean"},
        {"set_crash_reporting", {{"enabled", nullptr}},
         "invalid args `enabled` for command `set_crash_reporting`: invalid type: null, expected a boolean"},
        {"set_crash_reporting", {{"enabled", true}, {"extra", 1}}, ""},
        {"get_device_name_static", {{"deviceId", "a"}, {"serialNumber", "s"}}, ""},
        {"get_device_name_static", {{"deviceId", "a"}, {"serialNumber", "s"}, {"deviceType", nullptr}}, ""},
        {"get_device_name_static", {{"deviceId", "a"}, {"serialNumber", "s"}, {"deviceType", 3}},
         "invalid args `deviceType` for command `get_device_name_static`: invalid type: an integer, expected a string"},
        {"get_device_name_static", {{"serialNumber", 1}},
         "invalid args `deviceId` for command `get_device_name_static`: missing required key"},
        {"dismiss_overlay_entry", {{"key", "k"}, {"rev", -1}},
         "invalid args `rev` for command `dismiss_overlay_entry`: invalid type: an integer, expected an unsigned 64-bit integer"},
        {"show_pie", {{"context", "x"}}, "invalid args `context` for command `show_pie`: invalid type: a string, expected an object"},
        {"set_session_mount_pivot", {{"devicePath", "p"}, {"sessionId", "s"}, {"position", {1, 2}}},
         "invalid args `position` for command `set_session_mount_pivot`: invalid type: an array, expected an array of three numbers"},
        {"clear_session_device_settings", {{"profile", "p"}, {"devicePath", "d"}, {"fields", {"a", 1}}},
         "invalid args `fields` for command `clear_session_device_settings`: invalid type: an array, expected an array of strings"},
        {"set_gravity_compensation", {{"deviceId", "a"}, {"enabled", true}, {"factor", 1}}, ""},
        {"set_crash_reporting", Json::array({true}), "invalid args `enabled` for command `set_crash_reporting`: missing required key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        const auto* row = dp::find_row(c.command);
        ASSERT_NE(row, nullptr);
        const auto r = dp::bind_args(*row, c.args);
        if (*c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_TRUE(r) << r.error();
        }
    }
}

TEST(Dispatcher, ARefusedBindingRunsNoHandler) {
    Rig rig;
    const auto sync = rig.call("set_crash_reporting", {{"enabled", "no"}});
    ASSERT_TRUE(sync);
    EXPECT_FALSE(*sync);
    EXPECT_FALSE(std::filesystem::exists(rig.app.data() / "settings.json")) << "the handler would have saved";

    // An asynchronous call is handled at once; its refusal comes from its task.
    const auto async = rig.call("set_handedness", {{"handedness", "left"}});
    ASSERT_TRUE(async);
    EXPECT_EQ(async->error(), "invalid args `deviceId` for command `set_handedness`: missing required key");

    const auto big = rig.call("unlock_secrets", {{"key", std::string(1 << 20, 'k')}});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->error(), "nope");
}

TEST(Dispatcher, TheActivityLogThroughItsCommands) {
    Rig rig;
    dm::service::activity_queue::reset_ids_for_test();
    EXPECT_EQ(**rig.call("get_activity_events"), Json::array()) << "empty";
    rig.app.state().get<dm::service::activity_queue::ActivityQueue>()->push(
        dm::service::activity_queue::RawEvent::unparseable("not json"));
    const auto events = **rig.call("get_activity_events");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["id"], "1");
    EXPECT_EQ(**rig.call("clear_activity_events"), Json());
    EXPECT_EQ(**rig.call("get_activity_events"), Json::array());
}

TEST(Dispatcher, OwnAnswers) {
    Rig rig;
    EXPECT_EQ(**rig.call("cube_config"), Json::parse(R"({"cube_size":0.75,"cursor_radius":0.05,"start_target_radius":0.06})"));

    const auto gel = **rig.call("gel_config");
    EXPECT_EQ(gel["rows"], 10);
    EXPECT_EQ(gel["cols"], 10);
    ASSERT_EQ(gel["nodes"].size(), 100u);
    const auto near = [](const Json& node, std::array<double, 3> want) {
        for (std::size_t i = 0; i < 3; ++i)
            if (std::abs(node[i].get<double>() - want[i]) > 1e-12) return false;
        return true;
    };
    EXPECT_TRUE(near(gel["nodes"][0], {-0.45, 0, -0.45}));
    EXPECT_TRUE(near(gel["nodes"][10], {-0.35, 0, -0.45}));
    EXPECT_TRUE(near(gel["nodes"][99], {0.45, 0, 0.45}));

    EXPECT_EQ(**rig.call("get_pie_data"), Json()) << "no pie shown yet";
    EXPECT_EQ(**rig.call("close_pie"), Json()) << "closing no pie";
    {
        const auto state = rig.app.state().get<dm::views::views_pie::PieState>();
        std::lock_guard lock(state->mutex);
        dm::pie::PieContext context;
        context.menu_root_ids = {"quick-actions"};
        context.placement = dm::pie::PiePlacement::Center;
        state->context = std::move(context);
    }
    EXPECT_EQ((**rig.call("get_pie_data"))["placement"], "center");
    EXPECT_EQ(**rig.call("close_pie"), Json());
    EXPECT_EQ(**rig.call("get_pie_data"), Json()) << "cleared by the close";
}

TEST(ManagedState, TheProgramsObjectsOnceEach) {
    dm::framework::ManagedState state;
    dm::shell::register_managed_state(state, dm::firmware::firmware_releases::create_firmware_state());
    EXPECT_TRUE(state.get<dm::firmware::firmware_releases::FirmwareState>());
    EXPECT_TRUE(state.get<dm::views::views_overlay::OverlayPayload>());
    EXPECT_TRUE(state.get<dm::views::views_overlay::SafetyNavigationPending>());
    EXPECT_TRUE(state.get<dm::views::views_pie::PieState>());
    EXPECT_TRUE(state.get<dm::service::activity_queue::ActivityQueue>());
    EXPECT_THROW(dm::shell::register_managed_state(state, dm::firmware::firmware_releases::create_firmware_state()),
                 std::logic_error)
        << "a second object of a registered type stops start-up";
}

}  // namespace

namespace dispatcher_hid_debug_test {

TEST(Dispatcher, TheHidDebugStateIsTheCellsSnapshot) {
    Rig rig;
    dm::hid::manager::clear_hid_debug_state();
    EXPECT_EQ(**rig.call("get_hid_debug_state"), Json());
    auto clock = std::make_shared<hub_test::ManualClock>();
    dm::hid::manager::HidDebugSnapshot s{512.25f, 0.1f, "Move", {}};
    dm::hid::manager::publish_hid_debug_state(s, clock);
    const auto answer = **rig.call("get_hid_debug_state");
    EXPECT_EQ(answer, Json::parse(R"({"mouse_x":512.25,"mouse_y":0.1,"sm_gesture":"Move","dsl_gestures":[]})"));
    EXPECT_EQ(answer["mouse_y"].dump(), "0.1");  // the float's shortest form, not its double's digits
    clock->advance(std::chrono::milliseconds(251));
    EXPECT_EQ(**rig.call("get_hid_debug_state"), Json());
    dm::hid::manager::clear_hid_debug_state();
}

}  // namespace dispatcher_hid_debug_test
