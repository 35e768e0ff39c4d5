// An arm's configuration requests, body-orientation trigger, live safety
// configuration and motor-driver latch against a loopback stand-in.
#include "service/service_device_config.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "service/activity.hpp"
#include "support/log_file.hpp"
#include "support/stub_service.hpp"
#include "views/views_overlay.hpp"

namespace {

namespace dev = device_manager::service::service_device;
namespace mg = device_manager::service::service_management;
namespace cr = device_manager::service::config_replies;
using hub_test::StubServer;
using hub_test::StubService;
using Json = device_manager::ordered_json;

// A release's failure as the page gets it: a record, not a text.
std::string rejected(const std::string& record) {
    return std::string(device_manager::framework::json_rejection_marker) + record;
}

class DeviceConfig : public ::testing::Test {
protected:
    DeviceConfig() {
        dev::register_device_config_commands(stub.commands, stub.rig.app);
        device_manager::framework::WindowConfig row;
        row.label = "overlay";
        row.url = "windows/overlay/index.html";
        row.visible = false;
        stub.rig.app.table = {row};
        stub.rig.app.state().manage(std::make_shared<device_manager::views::views_overlay::OverlayPayload>());
        stub.rig.app.state().manage(std::make_shared<device_manager::views::views_overlay::SafetyNavigationPending>());
    }
    ~DeviceConfig() override { dev::set_latch_retry_sleep_for_test(nullptr); }
    hub_test::LogFile log;
    StubService stub;
};

TEST(DeviceConfigPaths, ValuesNeverAddASegmentOrAParameter) {
    const std::pair<std::string, std::string> cases[] = {
        {dev::arm_config_path("04A1", "handedness"), "*torvik/04A1/config/handedness"},
        {dev::device_mount_path("04A1"), "*torvik/04A1/config/mount?scope=device"},
        {dev::body_orientation_path("04A1"), "*torvik/04A1/config/body_orientation"},
        {dev::safety_path("04A1", std::nullopt), "*torvik/04A1/config/safety?format=json&experimental=true"},
        {dev::safety_path("04A1", "7"), "*torvik/04A1/config/safety?format=json&session=%237&experimental=true"},
        {dev::safety_path("04A1", ""), "*torvik/04A1/config/safety?format=json&session=%23&experimental=true"},
        {dev::safety_path("04A1/config/safety?format=json&session=%231&x=", std::nullopt),
         "*torvik/04A1%2Fconfig%2Fsafety%3Fformat%3Djson%26session%3D%25231%26x%3D/config/safety?format=json&experimental=true"},
        {dev::safety_path("04A1", "1&format=text#x y"), "*torvik/04A1/config/safety?format=json&session=%231%26format%3Dtext%23x%20y&experimental=true"},
        {dev::motor_driver_status_path(".."), "*torvik/%2E%2E/status/safety/motor_driver?experimental=true"},
        {dev::motor_driver_release_path("04A1"), "*torvik/04A1/commands/safety/motor_driver:release?experimental=true"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

    const std::string long_id(10 * 1024, '/');
    const auto long_path = dev::safety_path(long_id, std::string(10 * 1024, '&'));
    EXPECT_EQ(std::count(long_path.begin(), long_path.end(), '/'), 3) << "*torvik, the id, config, safety";
    EXPECT_EQ(std::count(long_path.begin(), long_path.end(), '&'), 2) << "before the session and the opt-in";
}

TEST(DeviceConfigBuilders, PathsAndBodies) {
    const auto hand = dev::handedness_request("04A1", "left");
    EXPECT_EQ(hand.path, "*torvik/04A1/config/handedness");
    EXPECT_EQ(hand.body.dump(), "\"left\"");
    const auto home = dev::home_return_request("04A1", true);
    EXPECT_EQ(home.path, "*torvik/04A1/config/home_return");
    EXPECT_EQ(home.body.dump(), R"({"enabled":true})");
    const std::pair<float, std::string> gravity[] = {
        {0.5f, R"({"enabled":false,"scaling_factor":0.5})"},
        {0.1f, R"({"enabled":false,"scaling_factor":0.10000000149011612})"},
        {std::numeric_limits<float>::quiet_NaN(), R"({"enabled":false,"scaling_factor":null})"},
        {std::numeric_limits<float>::infinity(), R"({"enabled":false,"scaling_factor":null})"},
    };
    for (const auto& [factor, want] : gravity) {
        const auto r = dev::gravity_compensation_request("04A1", false, factor);
        EXPECT_EQ(r.path, "*torvik/04A1/config/gravity_compensation");
        EXPECT_EQ(r.body.dump(), want);
    }
}

TEST_F(DeviceConfig, PostingAndReadingJudgeTheReply) {
    stub.route("/*torvik/04A1/config/home_return", 200, R"({"ok":true,"data":{"enabled":true}})");
    stub.route("/*torvik/04A1/config/handedness", 400, R"({"ok":false,"error":"bad handedness"})", "Bad Request");
    stub.route("/*torvik/04A1/config/mount", 200, R"({"ok":true,"data":{"position":[0,0,0]}})");
    EXPECT_TRUE(stub.rig.run(dev::apply_home_return("04A1", true)));
    const auto hand = dev::handedness_request("04A1", "sideways");
    EXPECT_EQ(stub.rig.run(dev::post_config(hand.path, hand.body)).error(), "HTTP 400: bad handedness");
    const auto mount = stub.rig.run(dev::get_device_mount("04A1"));
    ASSERT_TRUE(mount) << mount.error();
    EXPECT_EQ(*mount, Json::parse(R"({"position":[0,0,0]})"));
    const auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].body, R"(POST {"enabled":true})");
    EXPECT_EQ(reqs[1].body, "\"sideways\"");
    EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "GET /*torvik/04A1/config/mount?scope=device");
}

TEST_F(DeviceConfig, AStoppedServiceAndNoManager) {
    stub.rig.manager().config.http_port = hub_test::closed_port();
    const auto posted = stub.rig.run(dev::post_config("*torvik/04A1/config/home_return", Json{{"enabled", true}}));
    const auto mount = stub.rig.run(dev::get_device_mount("04A1"));
    ASSERT_FALSE(posted);
    ASSERT_FALSE(mount);
    EXPECT_FALSE(mount.error().empty());
    EXPECT_EQ(posted.error(), "Error sending request: " + mount.error());

    mg::replace_service_manager_for_test(nullptr);
    EXPECT_EQ(stub.rig.run(dev::get_device_mount("04A1")).error(), "Service manager not initialized");
    EXPECT_EQ(stub.invoke("get_body_orientation_trigger", {{"deviceId", "04A1"}}).error(),
              "Service manager not initialized");
    EXPECT_EQ(stub.invoke("release_motor_driver", {{"deviceId", "04A1"}}).error(),
              rejected(R"({"kind":"http","message":"Service manager not initialized"})"));
}

TEST_F(DeviceConfig, BodyOrientationTrigger) {
    stub.route("/*torvik/04A1/config/body_orientation", [](const StubService::Request& r) {
        if (r.method == "GET") return StubServer::json(200, R"({"ok":true})");
        if (r.body.find("sensor") != std::string::npos)
            return StubServer::json(422, R"({"ok":false,"error":"sensor absent"})", "Unprocessable Entity");
        return StubServer::json(200, R"({"ok":true,"data":{"trigger_mode":"manual"}})");
    });
    for (const auto* mode : {"Freeze", "", "freeze "})
        EXPECT_EQ(stub.invoke("set_body_orientation_trigger", {{"deviceId", "04A1"}, {"triggerMode", mode}}).error(),
                  std::string("Unsupported trigger mode: ") + mode);
    EXPECT_TRUE(stub.requests().empty()) << "nothing is sent for a mode outside the list";

    const auto manual = stub.invoke("set_body_orientation_trigger", {{"deviceId", "04A1"}, {"triggerMode", "manual"}});
    ASSERT_TRUE(manual) << manual.error();
    EXPECT_EQ(*manual, Json::parse(R"({"trigger_mode":"manual"})"));
    EXPECT_TRUE(log.has("Setting body orientation trigger 'manual' for device 04A1"));
    EXPECT_EQ(stub.invoke("set_body_orientation_trigger", {{"deviceId", "04A1"}, {"triggerMode", "sensor"}}).error(),
              "HTTP 422: sensor absent");
    const auto got = stub.invoke("get_body_orientation_trigger", {{"deviceId", "04A1"}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->is_null());
    const auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, R"({"trigger_mode":"manual"})");
    EXPECT_EQ(stub.invoke("set_body_orientation_trigger", {{"deviceId", "04A1"}}).error(),
              "invalid args `triggerMode` for command `set_body_orientation_trigger`: missing required key");
}

TEST_F(DeviceConfig, LiveSafetyConfigurationPathsAndReplies) {
    const std::string data =
        R"({"schema_version":1,"stationary_preload_safety_enabled":true,"workspace_boundary_safety_enabled":true,)"
        R"("risk_total_preset":"low","high_velocity_preset":"low","held_slip_preset":"low","held_static_velocity_preset":"low"})";
    stub.route("/*torvik/04A1/", 200, R"({"ok":true,"data":)" + data + "}");
    stub.route("/*torvik/0BAD/", 422, R"({"ok":false,"error":"device is not calibrated"})", "Unprocessable Entity");
    struct Case {
        Json args;
        std::string target;
    };
    const Case cases[] = {
        {{{"deviceId", "04A1"}, {"session", "7"}}, "GET /*torvik/04A1/config/safety?format=json&session=%237&experimental=true"},
        {{{"deviceId", "04A1"}}, "GET /*torvik/04A1/config/safety?format=json&experimental=true"},
        {{{"deviceId", "04A1"}, {"session", nullptr}}, "GET /*torvik/04A1/config/safety?format=json&experimental=true"},
        {{{"deviceId", "04A1"}, {"session", ""}}, "GET /*torvik/04A1/config/safety?format=json&session=%23&experimental=true"},
        {{{"deviceId", "04A1"}, {"session", "1&x=#"}}, "GET /*torvik/04A1/config/safety?format=json&session=%231%26x%3D%23&experimental=true"},
    };
    for (const auto& c : cases) {
        const auto before = stub.requests().size();
        const auto r = stub.invoke("get_safety_config", c.args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["auto_gravity_compensation_enabled"], true);
        EXPECT_EQ(r->size(), 9u);
        ASSERT_EQ(stub.requests().size(), before + 1);
        EXPECT_EQ(stub.targets().back(), c.target);
    }
    const auto set = stub.invoke("set_safety_config",
                                 {{"deviceId", "04A1"}, {"session", "3"}, {"patch", {{"held_slip_preset", "low"}}}});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(stub.requests().back().body, R"({"held_slip_preset":"low"})");
    EXPECT_EQ(stub.targets().back(), "POST /*torvik/04A1/config/safety?format=json&session=%233&experimental=true");
    EXPECT_EQ(stub.invoke("get_safety_config", {{"deviceId", "0BAD"}}).error(), "device is not calibrated");
    EXPECT_EQ(stub.invoke("set_safety_config", {{"deviceId", "04A1"}}).error(),
              "invalid args `patch` for command `set_safety_config`: missing required key");

    // A crafted id reaches no other route and no session's scope.
    stub.invoke("set_safety_config", {{"deviceId", "04A1/config/safety?format=json&session=%231&x="}, {"patch", Json::object()}});
    EXPECT_EQ(stub.targets().back(),
              "POST /*torvik/04A1%2Fconfig%2Fsafety%3Fformat%3Djson%26session%3D%25231%26x%3D/config/safety?format=json&experimental=true");
}

TEST_F(DeviceConfig, ReleaseCommand) {
    namespace aq = device_manager::service::activity_queue;
    auto queue = std::make_shared<aq::ActivityQueue>();
    stub.rig.app.state().manage(queue);
    stub.route("/*torvik/04A1/commands/safety/motor_driver:release", 200,
               R"({"ok":true,"data":{"status":0,"ports":[{"port":0,"held":false},{"port":1,"held":false}]}})");
    stub.route("/*torvik/04A2/commands/safety/motor_driver:release", 200,
               R"({"ok":true,"data":{"status":0,"ports":[{"port":0,"held":false},{"port":1,"held":true}]}})");
    stub.route("/*torvik/0504/", [](const StubService::Request&) {
        return StubServer::Answer{"HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 10\r\nConnection: close\r\n\r\n no reply\n", false};
    });
    const auto ok = stub.invoke("release_motor_driver", {{"deviceId", "04A1"}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->dump(), R"({"status":0,"ports":[{"port":0,"held":false,"error_code":0,"error":""},{"port":1,"held":false,"error_code":0,"error":""}]})");
    EXPECT_EQ(stub.requests().back().body, "{}");
    EXPECT_TRUE(log.has("Releasing motor driver for device 04A1"));
    ASSERT_TRUE(stub.invoke("release_motor_driver", {{"deviceId", "04A2"}}));
    EXPECT_EQ(stub.invoke("release_motor_driver", {{"deviceId", "0504"}}).error(),
              rejected(R"({"kind":"noAnswer","status":504,"message":"no reply"})"));
    // Each answered release is told in the activity list and to the pages,
    // one whose port still holds as such; a release that got no answer is not.
    const auto told = queue->snapshot();
    ASSERT_EQ(told.size(), 2u);
    const Json still{{"device_id", "04A2"}, {"held", true}}, freed{{"device_id", "04A1"}, {"held", false}};
    EXPECT_EQ(told[0].name, "hub-motor-driver-released");
    EXPECT_EQ(told[0].data, still);
    EXPECT_EQ(told[1].data, freed);
    const auto sent = stub.rig.app.events("service-event");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back().payload["data"], still);
}

// A reply whose body is plain text, not JSON.
StubServer::Answer plain(int status, const std::string& reason, const std::string& body) {
    return {"HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
            false};
}

TEST_F(DeviceConfig, RepliesTheServiceNeverGivesReachTheUiInTheirOwnWords) {
    const std::string nine =
        R"({"schema_version":1,"stationary_preload_safety_enabled":true,"workspace_boundary_safety_enabled":false,)"
        R"("workspace_auto_scaling_enabled":true,"auto_gravity_compensation_enabled":false,"risk_total_preset":"low",)"
        R"("high_velocity_preset":"low","held_slip_preset":"high","held_static_velocity_preset":"low"})";
    const std::string positional = R"([true,null,[1,true,false,true,false,"low","low","high","low"]])";
    struct Case {
        std::string command, id;
        StubServer::Answer reply;
        std::optional<Json> value;  // else the error: exact, or a prefix when it ends in ": "
        std::string error = {};
    };
    const Case cases[] = {
        {"get_body_orientation_trigger", "0001", StubServer::json(500, R"({"ok":true,"data":5})", "Internal Server Error"),
         Json(5)},
        {"get_body_orientation_trigger", "0002", plain(200, "OK", "fine"), {}, "Invalid JSON (HTTP 200): "},
        {"get_body_orientation_trigger", "0003", StubServer::json(409, R"({"ok":false})", "Conflict"), {},
         "HTTP 409: Request failed"},
        {"get_body_orientation_trigger", "0004", StubServer::json(503, "[1, 2]", "Service Unavailable"), {},
         "HTTP 503: [1, 2]"},
        {"release_motor_driver", "0005", StubServer::json(409, R"({"ok":false})", "Conflict"), {},
         rejected(R"({"kind":"http","status":409,"message":"Request failed"})")},
        {"release_motor_driver", "0006", plain(500, "Internal Server Error", "  driver fault \n"), {},
         rejected(R"({"kind":"http","status":500,"message":"driver fault"})")},
        {"release_motor_driver", "0007", plain(504, "Gateway Timeout", "\tno answer "), {},
         rejected(R"({"kind":"noAnswer","status":504,"message":"no answer"})")},
        {"release_motor_driver", "0008", plain(200, "OK", "released"), {},
         rejected(R"({"kind":"http","status":200,"message":"Invalid JSON (HTTP 200): )")},
        {"release_motor_driver", "0009", StubServer::json(200, R"({"ok":true,"data":[3,[[1,true]]]})"),
         Json::parse(R"({"status":3,"ports":[{"port":1,"held":true,"error_code":0,"error":""}]})")},
        {"get_safety_config", "000A", StubServer::json(500, R"({"ok":true,"data":)" + nine + "}", "Internal Server Error"),
         Json::parse(nine)},
        {"get_safety_config", "000B", StubServer::json(200, positional),
         Json::parse(R"({"schema_version":1,"stationary_preload_safety_enabled":true,"workspace_boundary_safety_enabled":false,)"
                     R"("workspace_auto_scaling_enabled":true,"auto_gravity_compensation_enabled":false,"risk_total_preset":"low",)"
                     R"("high_velocity_preset":"low","held_slip_preset":"high","held_static_velocity_preset":"low"})")},
        {"get_safety_config", "000C", StubServer::json(409, R"({"ok":false})", "Conflict"), {}, "Request failed"},
        {"get_safety_config", "000D", plain(500, "Internal Server Error", "boom"), {}, "Invalid JSON (HTTP 500): "},
    };
    for (const auto& c : cases) {
        stub.route("/*torvik/" + c.id + "/", [reply = c.reply](const StubService::Request&) { return reply; });
        const auto got = stub.invoke(c.command, {{"deviceId", c.id}});
        if (c.value) {
            ASSERT_TRUE(got) << c.command << " " << c.id << ": " << got.error();
            EXPECT_EQ(*got, *c.value) << c.command << " " << c.id;
        } else {
            ASSERT_FALSE(got) << c.command << " " << c.id << ": " << got->dump();
            if (c.error.ends_with(": ")) EXPECT_TRUE(got.error().starts_with(c.error)) << c.id << ": " << got.error();
            else EXPECT_EQ(got.error(), c.error) << c.id;
        }
    }
    // A latch-status record in its positional form raises the card.
    stub.route("/*torvik/000E/", 200, R"({"ok":true,"data":[[[0,false],[1,true,5,"overcurrent"]]]})");
    EXPECT_TRUE(stub.rig.run(dev::read_latch_once(stub.rig.app, "000E")));
    ASSERT_EQ(stub.rig.app.events("device-safety").size(), 1u);
    EXPECT_EQ(stub.rig.app.events("device-safety")[0].payload["data"]["device_id"], "000E");
}

// ---- the latch -------------------------------------------------------------------------

constexpr const char* held = R"({"ok":true,"data":{"ports":[{"port":0,"held":false},{"port":1,"held":true}]}})";
const Json card = Json::parse(
    R"({"category":"device","level":"critical","data":{"device_family":"torvik","device_id":"04A1","channel":"motor_driver",)"
    R"("current_stage":"critical","previous_stage":"normal","current_tier":null,"previous_tier":null,"b0":null,"b1":null,"reason":null}})");

TEST_F(DeviceConfig, NothingToReportIsNoFailureAndNoRetry) {
    std::vector<std::chrono::milliseconds> waits;
    dev::set_latch_retry_sleep_for_test([&](std::chrono::milliseconds d) -> dev::Task<void> {
        waits.push_back(d);
        co_return;
    });
    stub.route("/*torvik/0404/", 404, R"({"ok":false,"error":"no device"})", "Not Found");
    stub.route("/*torvik/0422/", 422, R"({"ok":false,"error":"unsupported"})", "Unprocessable Entity");
    stub.route("/*torvik/0001/", 200, R"({"ok":true,"data":{"ports":[{"port":0,"held":false}]}})");
    for (const auto* id : {"0404", "0422", "0001"}) stub.rig.run(dev::surface_latched_motor_driver(stub.rig.app, id));
    EXPECT_EQ(stub.requests().size(), 3u);
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(stub.rig.app.events("device-safety").empty());
    EXPECT_FALSE(log.has("Motor driver latch"));
    EXPECT_EQ(stub.targets()[0], "GET /*torvik/0404/status/safety/motor_driver?experimental=true");
}

TEST_F(DeviceConfig, AHeldDriverRaisesOneCardForOverlappingReads) {
    stub.route("/*torvik/04A1/status", 200, held);
    stub.rig.run(dev::surface_latched_motor_driver(stub.rig.app, "04A1"));
    stub.rig.run(dev::surface_latched_motor_driver(stub.rig.app, "04A1"));
    const auto events = stub.rig.app.events("device-safety");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, card);
    EXPECT_EQ(device_manager::views::views_overlay::get_overlay_data(stub.rig.app).items.size(), 1u);
    EXPECT_EQ(log.count("Motor driver latched on device 04A1: raising the release card"), 2u);
}

TEST_F(DeviceConfig, AnUnreadableReplyIsRetriedOnceAfterTwoSeconds) {
    std::vector<std::chrono::milliseconds> waits;
    dev::set_latch_retry_sleep_for_test([&](std::chrono::milliseconds d) -> dev::Task<void> {
        waits.push_back(d);
        co_return;
    });
    stub.route("/*torvik/04A1/status", 200, R"({"ok":true,"data":{"ports":[{"held":true}]}})");
    stub.rig.run(dev::surface_latched_motor_driver(stub.rig.app, "04A1"));
    EXPECT_EQ(stub.requests().size(), 2u);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)}));
    EXPECT_TRUE(log.has("Motor driver latch read failed (device 04A1): Invalid motor driver status response: "));
    EXPECT_EQ(log.count("; retrying"), 1u);
    EXPECT_TRUE(stub.rig.app.events("device-safety").empty());
}

TEST_F(DeviceConfig, AnEventNotedInFlightDropsTheRead) {
    stub.route("/*torvik/04A1/status", [](const StubService::Request&) {
        dev::note_motor_driver_event("04A1");
        return StubServer::json(200, held);
    });
    dev::note_motor_driver_event("04A1");  // before the read: no effect on it
    const auto before = dev::motor_driver_generations().get("04A1");
    EXPECT_TRUE(stub.rig.run(dev::read_latch_once(stub.rig.app, "04A1")));
    EXPECT_EQ(dev::motor_driver_generations().get("04A1"), before + 1);
    EXPECT_TRUE(log.has("Motor driver latch read for 04A1 superseded by an event; dropped"));
    EXPECT_TRUE(stub.rig.app.events("device-safety").empty());
    EXPECT_EQ(dev::motor_driver_generations().get("never-seen"), 0u);
}

TEST_F(DeviceConfig, ASilentArmIsAskedTwiceThenWarned) {
    std::vector<std::chrono::milliseconds> waits;
    dev::set_latch_retry_sleep_for_test([&](std::chrono::milliseconds d) -> dev::Task<void> {
        waits.push_back(d);
        co_return;
    });
    stub.route("/*torvik/04A1/status", [](const StubService::Request&) { return StubServer::Answer{{}, true}; });
    stub.rig.run(dev::surface_latched_motor_driver(stub.rig.app, "04A1"));
    EXPECT_EQ(stub.requests().size(), 2u);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)}));
    // Each try is bounded by the latch's own 3 s, not the proxy's usual time-out.
    const std::string timed_out = "Motor driver latch read failed (device 04A1): request timed out after 3000 ms";
    EXPECT_EQ(log.count(timed_out + "; retrying"), 1u) << log.text();
    EXPECT_EQ(log.count(timed_out), 2u);
    EXPECT_EQ(log.count("; retrying"), 1u);
}

}  // namespace
