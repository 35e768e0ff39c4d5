// The gel commands as the pages call them: arguments the binder refuses
// leave a running gel alone; a stop answers with nothing running too.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "demos/demo_rig.hpp"
#include "demos/gel.hpp"
#include "framework/commands.hpp"
#include "main/command_table.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "support/session_stub_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace gel = device_manager::demos::gel;
namespace dp = device_manager::dispatcher;
using device_manager::framework::Answer;
using device_manager::framework::Invocation;
using device_manager::framework::Reply;
using hub_test::SessionStubServer;
using Json = device_manager::ordered_json;

class GelCommands : public ::testing::Test {
protected:
    GelCommands() : commands(app.runtime()) {
        gel::register_gel_commands(commands, app);
        commands.set_binder([](const Invocation& inv) -> device_manager::Expected<std::monostate> {
            const auto* row = dp::find_row(inv.name);
            if (!row) return std::monostate{};
            return dp::bind_args(*row, inv.args);
        });
        gel::set_services_for_test([this](device_manager::framework::AppHandle&) { return rig.services(); });
    }
    ~GelCommands() override {
        (void)call("gel_stop");
        gel::set_services_for_test(nullptr);
    }
    Answer call(const std::string& name, Json args = Json::object()) {
        auto answered = std::make_shared<std::promise<Answer>>();
        auto f = answered->get_future();
        commands.dispatch(Invocation{name, std::move(args), "main", "main"},
                          Reply([answered](Answer a) { answered->set_value(std::move(a)); }));
        if (f.wait_for(60s) != std::future_status::ready) return Answer::failure("no answer");
        return f.get();
    }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    hub_test::LinkRig rig;
    device_manager::framework::Commands commands;
};

TEST_F(GelCommands, StopWithNothingRunningAnswersNullAndLogsStopped) {
    const auto a = call("gel_stop");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, Json(nullptr));
    EXPECT_TRUE(log.has("[gel] Stopped"));
}

TEST_F(GelCommands, RefusedArgumentsLeaveTheRunningGelAlone) {
    SessionStubServer server({SessionStubServer::text(R"({"torvik3":[]})")},
                             [](std::size_t, const std::string&) { return SessionStubServer::Frames{}; });
    rig.url = server.url();
    const auto started = call("gel_start", {{"deviceId", "04A1"}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(server.wait_received(1)) << "the runner never configured its session";

    struct Case {
        const char* command;
        Json args;
        const char* error;
    };
    const Case cases[] = {
        {"gel_start", Json::object(), "invalid args `deviceId` for command `gel_start`: missing required key"},
        {"gel_start", {{"deviceId", 5}}, "invalid args `deviceId` for command `gel_start`: invalid type: an integer, expected a string"},
        {"gel_start", {{"deviceId", "04A1"}, {"presetOverride", Json::object()}},
         "invalid args `presetOverride` for command `gel_start`: invalid type: an object, expected a string"},
        {"gel_set_params", {{"stiffness", "5"}, {"damping", 0}},
         "invalid args `stiffness` for command `gel_set_params`: invalid type: a string, expected a number"},
        {"gel_set_params", {{"stiffness", nullptr}, {"damping", 0}},
         "invalid args `stiffness` for command `gel_set_params`: invalid type: null, expected a number"},
        {"gel_set_params", {{"stiffness", 5}}, "invalid args `damping` for command `gel_set_params`: missing required key"},
    };
    for (const auto& c : cases) {
        const auto a = call(c.command, c.args);
        ASSERT_FALSE(a) << c.command << " " << c.args;
        EXPECT_EQ(a.error(), c.error);
    }
    EXPECT_EQ(log.count("[gel] Starting for device"), 1u);
    EXPECT_EQ(log.count("[gel] Stopped"), 1u) << "only the first start's own stop";
    EXPECT_FALSE(log.has("[gel] Runner stopped"));
    EXPECT_EQ(server.connections(), 1);

    // Integers are numbers; the values are the runner's matter.
    EXPECT_TRUE(call("gel_set_params", {{"stiffness", 5}, {"damping", 0}}));
    const auto stopped = call("gel_stop");
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(log.has("[gel] Runner stopped"));
}

TEST_F(GelCommands, ALongIdIsEscapedInEveryMessage) {
    const std::string id = std::string(64 * 1024, 'a') + "\"\\";
    SessionStubServer server({SessionStubServer::text(R"({"torvik3":[]})")},
                             [](std::size_t, const std::string&) { return SessionStubServer::Frames{}; });
    rig.url = server.url();
    ASSERT_TRUE(call("gel_start", {{"deviceId", id}}));
    ASSERT_TRUE(server.wait_received(2)) << "the zero force for the frame without the arm";
    const auto zero = Json::parse(server.received()[1]);
    EXPECT_EQ(zero["torvik3"][0]["device_id"], id);
}

}  // namespace
