// The mount pivot command against a loopback stand-in: the version and
// switch gate, the opt-in, the request and how replies become its answer.
#include <gtest/gtest.h>

#include "service/mount_pivot.hpp"
#include "service/service_management.hpp"
#include "service/workspace_commands.hpp"
#include "support/log_file.hpp"
#include "support/stub_service.hpp"

namespace {

namespace mp = device_manager::service::mount_pivot;
namespace mg = device_manager::service::service_management;
using device_manager::service::PointArg;
using hub_test::StubService;
using Json = device_manager::ordered_json;

TEST(MountPivotRequest, APointPostsItsPositionAndNoneDeletesWithoutBody) {
    const auto set = mp::mount_pivot_request(PointArg{{0, 0.1, -0.05}});
    EXPECT_EQ(set.method, "POST");
    ASSERT_TRUE(set.body);
    EXPECT_EQ(set.body->dump(), R"({"position":{"x":0.0,"y":0.1,"z":-0.05}})");
    const auto nan = mp::mount_pivot_request(PointArg{{std::nan(""), 1, 2}});
    EXPECT_EQ(nan.body->dump(), R"({"position":{"x":null,"y":1.0,"z":2.0}})");
    const auto clear = mp::mount_pivot_request(std::nullopt);
    EXPECT_EQ(clear.method, "DELETE");
    EXPECT_FALSE(clear.body);
}

class MountPivot : public ::testing::Test {
protected:
    MountPivot() {
        device_manager::service::workspace_commands::register_workspace_commands(stub.commands, stub.rig.app);
        stub.route("/sessions/", [](const StubService::Request& r) {
            if (r.target.starts_with("/sessions/8/")) return hub_test::StubServer::json(500, "{}", "Internal Server Error");
            return hub_test::StubServer::json(200, R"({"ok":true})");
        });
        for (const auto& id : mg::opted_in_sessions_snapshot()) mg::forget_session_experimental(id);
    }
    void with(std::string version, bool experimental_api) {
        stub.rig.manager().version = std::move(version);
        stub.rig.app.write_settings({{"experimentalApiEnabled", experimental_api}});
        if (auto cached = stub.rig.app.stores().get("settings.json")) {
            ASSERT_TRUE(cached->reload());
        }
    }
    device_manager::framework::Answer invoke(Json args) { return stub.invoke("set_session_mount_pivot", std::move(args)); }
    std::vector<std::string> pivot_requests() {
        std::vector<std::string> out;
        for (const auto& r : stub.requests())
            if (r.target.find("pivot") != std::string::npos)
                out.push_back(r.method + " " + r.target.substr(0, r.target.find("preview=true") - 1) + " " + r.body);
        return out;
    }
    hub_test::LogFile log;
    StubService stub;
    const std::string path = "/torvik3/04A1/config/mount/pivot?session=7&experimental=true";
    const Json clear = {{"devicePath", "torvik3#04A1"}, {"sessionId", "7"}};
    const Json set = {{"devicePath", "torvik3#04A1"}, {"sessionId", "7"}, {"position", {0, 0.1, -0.05}}};
};

TEST_F(MountPivot, TheGateNeedsTheVersionAndForASetTheExperimentalApi) {
    stub.route("/torvik3/04A1/config/mount/pivot", 200, R"({"ok":true,"data":null})");
    const std::string refused = "the mount pivot needs service 3.5.8 or newer and the experimental API";
    struct Case {
        const char* version;
        bool api;
        bool setting;
        bool proceeds;
    };
    const Case cases[] = {
        {"3.5.7", true, false, false},          {"3.5.8-rc.1", false, false, true},
        {"3.5.9", false, true, false},          {"3.5.9", false, false, true},
        {"3.5.9-demofair", true, true, false},  {"3.5.9", true, true, true},
        {"", true, true, false},
    };
    for (const auto& c : cases) {
        with(c.version, c.api);
        const auto before = pivot_requests().size();
        const auto answer = invoke(c.setting ? set : clear);
        const std::string label = std::string(c.version) + (c.setting ? " set" : " clear");
        if (c.proceeds) {
            EXPECT_TRUE(answer) << label << ": " << answer.error();
            EXPECT_EQ(pivot_requests().size(), before + 1) << label;
        } else {
            ASSERT_FALSE(answer) << label;
            EXPECT_EQ(answer.error(), refused) << label;
            EXPECT_EQ(pivot_requests().size(), before) << label;
        }
    }
    const auto sent = pivot_requests();
    EXPECT_EQ(sent.front(), "DELETE " + path + " ");
    EXPECT_EQ(sent.back(), "POST " + path + R"( {"position":{"x":0.0,"y":0.1,"z":-0.05}})");
}

TEST_F(MountPivot, RejectionsBecomeTheirTextsAndDropTheOptIn) {
    with("3.5.9", true);
    stub.route("/torvik3/04A1/config/mount/pivot", [n = std::make_shared<int>(0)](const StubService::Request&) {
        const int call = ++*n;
        if (call == 1) return hub_test::StubServer::json(404, R"({"ok":false,"error":"not found"})", "Not Found");
        if (call == 2) return hub_test::StubServer::json(400, R"({"ok":false,"error":"position out of range"})", "Bad Request");
        return hub_test::StubServer::json(200, R"({"ok":true,"data":null})");
    });
    const auto missing = invoke(set);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "this service has no mount pivot (HTTP 404 Not Found): it predates the mount pivot or "
                               "its experimental stage is off (HTTP 404: not found)");
    const auto bad = invoke(set);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "mount pivot POST rejected: HTTP 400: position out of range");
    EXPECT_TRUE(invoke({{"devicePath", "torvik3#04A1"}, {"sessionId", "7"}, {"position", {0, 0, 0}}}));
    EXPECT_TRUE(invoke(set));
    std::vector<std::string> opt_ins;
    for (const auto& r : stub.requests())
        if (r.target.starts_with("/sessions/")) opt_ins.push_back(r.target);
    EXPECT_EQ(opt_ins.size(), 3u) << "each rejection opts in anew; a success keeps it";
    EXPECT_EQ(pivot_requests()[2], "POST " + path + R"( {"position":{"x":0.0,"y":0.0,"z":0.0}})") << "the origin is a point";
    EXPECT_TRUE(log.has("[mount-pivot] POST rejected (session 7): HTTP 404: not found"));
}

TEST_F(MountPivot, AnUnreachableServiceOrARefusedOptInSendNoPivot) {
    with("3.5.9", true);
    const auto refused = invoke({{"devicePath", "torvik3#04A1"}, {"sessionId", "8"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "couldn't opt the session into the experimental API");
    EXPECT_TRUE(pivot_requests().empty());
    stub.route("/torvik3/04A1/config/mount/pivot", [](const StubService::Request&) { return hub_test::StubServer::Answer{}; });
    const auto cut = invoke(set);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "mount pivot: couldn't reach the service");
    EXPECT_TRUE(log.has("[mount-pivot] POST failed (session 7): "));
}

TEST_F(MountPivot, ValuesCannotReachThePathAsSyntaxAndBadPointsSendNothing) {
    with("3.5.9", true);
    stub.route("/torvik3", 200, R"({"ok":true,"data":null})");
    EXPECT_TRUE(invoke({{"devicePath", "torvik3#04A1"}, {"sessionId", "7&experimental=false#x"}}));
    EXPECT_EQ(pivot_requests().back(),
              "DELETE /torvik3/04A1/config/mount/pivot?session=7%26experimental%3Dfalse%23x&experimental=true ");
    for (const Json& bad : {Json{1, 2}, Json("0,0,0"), Json{1, "2", 3}}) {
        const auto before = stub.requests().size();
        EXPECT_FALSE(invoke({{"devicePath", "torvik3#04A1"}, {"sessionId", "7"}, {"position", bad}})) << bad;
        EXPECT_EQ(stub.requests().size(), before) << bad;
    }
}

}  // namespace
