// The safety configuration and motor driver routes on a started engine with
// simulated arms.
// build: own translation unit

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "devices/torvik3.hpp"
#include "net/http.hpp"
#include "service/events/device_events.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_config_fixture.hpp"

// ctest: one process per test

namespace korva::test {
namespace {

constexpr const char* k_defaults =
    R"({"schema_version":1,"stationary_preload_safety_enabled":true,)"
    R"("workspace_boundary_safety_enabled":true,"workspace_auto_scaling_enabled":true,)"
    R"("auto_gravity_compensation_enabled":true,"risk_total_preset":"middle",)"
    R"("high_velocity_preset":"middle","held_slip_preset":"middle",)"
    R"("held_static_velocity_preset":"middle"})";

// The defaults with some members changed, as the routes write them.
std::string config(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::string text = k_defaults;
    for (const auto& [key, value] : changes) {
        const auto at = text.find("\"" + key + "\":") + key.size() + 3;
        const auto end = text.find_first_of(",}", at);
        text.replace(at, end - at, value);
    }
    return text;
}

constexpr sim::torvik3::code k_safety_write{14, 0xED};
constexpr sim::torvik3::code k_motor_driver_read{14, 0xD7};
constexpr sim::torvik3::code k_motor_driver_release{14, 0xD8};

// The rig, with the "device-protocol-unsupported" events it publishes as
// "<device id> <subcode>".
class safety_rig : public http_config_rig {
protected:
    using http_config_rig::http_config_rig;

    void SetUp() override {
        using refusal =
            service::events::event<service::events::device_protocol_unsupported_event_data>;
        unsupported_token =
            service::events::event_bus::instance().subscribe<refusal>([this](const refusal& e) {
                unsupported.add(e.payload.device_id + " " +
                                std::to_string(e.payload.sub_code.value_or(0)));
            });
        http_config_rig::SetUp();
    }
    void TearDown() override {
        http_config_rig::TearDown();
        unsupported_token = {};
    }

    std::shared_ptr<devices::torvik3> device(const std::string& id) {
        auto found = service::engine::get_instance()->devices().select_devices<devices::torvik3>(
            devices::parse_selector("torvik3#" + id));
        return found.size() == 1 ? found.front() : nullptr;
    }
    // The ids of every arm in the order the wildcard selects them.
    std::vector<std::string> selection_order() {
        std::vector<std::string> ids;
        for (const auto& arm :
             service::engine::get_instance()->devices().select_devices<devices::torvik3>(
                 devices::parse_selector("*torvik")))
            ids.push_back(arm->device_id());
        return ids;
    }
    // The simulator of the arm with this id.
    sim::torvik3& sim_of(const std::string& id) {
        const auto n = std::stoul(id, nullptr, 16);
        return *arms[(n - 0x0A3F) / 0x0101];
    }
    // Calibrates the arm and waits until the service has read it so.
    void calibrate(const std::string& id) {
        sim_of(id).set_calibrated(true);
        ASSERT_TRUE(eventually([&] {
            const auto d = device(id);
            return d && d->get_state(false).calibrated;
        })) << id;
    }

    http_reply request(const std::string& method, const std::string& target,
                       const std::string& body = {}) {
        return client->request(method, target, body);
    }

    event_log unsupported;
    service::events::event_dispatcher::event_subscription_token unsupported_token;
};

struct route_case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string reply;
};

void expect_cases(const std::vector<route_case>& cases, http_client& client) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        const auto r = client.request(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
    }
}

const std::string k_config = "/torvik3/0A3F/config/safety";
const std::string k_release = "/torvik3/0A3F/commands/safety/motor_driver:release";
const std::string k_status = "/torvik3/0A3F/status/safety/motor_driver";
const std::string k_on = "?experimental=true";

// Three arms, none calibrated until a test says so.
class HttpSafetyConfig : public safety_rig {
protected:
    HttpSafetyConfig() : safety_rig({{}, {}, {}}) {
        for (auto& arm : arms) arm->set_calibrated(false);
    }
};

TEST_F(HttpSafetyConfig, StageSelectorsAndBodiesAreCheckedBeforeAnyWrite) {
    for (const auto& id : selection_order()) calibrate(id);
    const auto not_found = error_body("not found");
    const auto not_arm = error_body("device must be an torvik");
    const std::string post = k_config + k_on;
    const auto unsupported_version = error_body("unsupported schema_version");
    const std::vector<route_case> cases{
        // The experimental master hides every method, bad selectors included.
        {"GET", k_config, "", 404, not_found},
        {"POST", k_config, "{}", 404, not_found},
        {"DELETE", k_config, "", 404, not_found},
        {"POST", k_release, "", 404, not_found},
        {"GET", k_status, "", 404, not_found},
        {"GET", "/*/*/config/safety", "", 404, not_found},
        {"GET", "/bogus/0/status/safety/motor_driver", "", 404, not_found},
        {"GET", k_config + "?experimental=false", "", 404, not_found},
        {"GET", k_config + "?experimental=TRUE", "", 404, not_found},
        // Selectors.
        {"GET", "/*/*/config/safety" + k_on, "", 400, not_arm},
        {"POST", "/*/*/config/safety" + k_on, "{}", 400, not_arm},
        {"DELETE", "/*/*/config/safety" + k_on, "", 400, not_arm},
        {"POST", "/*/*/commands/safety/motor_driver:release" + k_on, "", 400, not_arm},
        {"GET", "/*/*/status/safety/motor_driver" + k_on, "", 400, not_arm},
        {"GET", "/sarn_grip/0/config/safety" + k_on, "", 400, not_arm},
        {"GET", "/*torvik/*/config/safety" + k_on, "", 400,
         error_body("ambiguous selector not allowed for GET")},
        {"GET", "/torvik3/*/config/safety" + k_on, "", 400,
         error_body("ambiguous selector not allowed for GET")},
        {"POST", "/*torvik/*/commands/safety/motor_driver:release" + k_on, "", 400,
         error_body("ambiguous selector not allowed for motor_driver release")},
        {"GET", "/*torvik/*/status/safety/motor_driver" + k_on, "", 400,
         error_body("ambiguous selector not allowed for motor_driver status")},
        {"GET", "/torvik3/9/config/safety" + k_on, "", 404,
         error_body("no unique 'N5korva7devices7torvik3E' matches 'torvik3:9'")},
        {"POST", "/torvik3/9/config/safety" + k_on, "{}", 404,
         error_body("no device matches selector 'torvik3:9'")},
        {"DELETE", "/torvik3/9/config/safety" + k_on, "", 404,
         error_body("no device matches selector 'torvik3:9'")},
        {"GET", k_config + k_on + "&session=%23999", "", 404,
         error_body("no session matches selector '#999'")},
        {"DELETE", k_config + k_on + "&session=studio", "", 400,
         error_body("ambiguous session selector 'studio', multiple could match")},
        // Bodies: the reader's error, then the first rule the result breaks.
        {"POST", post, "", 400, error_body("no_read_input")},
        {"POST", post, "[]", 400, error_body("expected_brace")},
        {"POST", post, "3", 400, error_body("expected_brace")},
        {"POST", post, R"({"schema_version":"1"})", 400, error_body("parse_number_failure")},
        {"POST", post, R"({"workspace_boundary_safety_enabled":1})", 400,
         error_body("expected_true_or_false")},
        {"POST", post, R"({"schema_version":2})", 400, unsupported_version},
        {"POST", post, R"({"schema_version":0})", 400, unsupported_version},
        // 2^32 + 1 and -(2^32 - 1) are 1 in 32 bits.
        {"POST", post, R"({"schema_version":4294967297})", 400, unsupported_version},
        {"POST", post, R"({"schema_version":-4294967295})", 400, unsupported_version},
        {"POST", post, R"({"schema_version":2,"risk_total_preset":"HIGH"})", 400,
         unsupported_version},
        {"POST", post, R"({"risk_total_preset":"HIGH"})", 400,
         error_body("invalid risk_total_preset")},
        {"POST", post, R"({"high_velocity_preset":" low"})", 400,
         error_body("invalid high_velocity_preset")},
        {"POST", post, R"({"held_slip_preset":""})", 400, error_body("invalid held_slip_preset")},
        {"POST", post, R"({"held_static_velocity_preset":"max"})", 400,
         error_body("invalid held_static_velocity_preset")},
        {"POST", "/*torvik/*/config/safety" + k_on, R"({"risk_total_preset":"Low"})", 400,
         error_body("invalid risk_total_preset")},
        // Replies.
        {"GET", k_config + k_on + "&format=plain", "", 200, k_defaults},
        {"GET", k_config + k_on + "&format=text", "", 400, error_body("Invalid format")},
        {"GET", k_config + k_on, "", 200, ok_body(k_defaults)},
    };
    const auto writes = sim_of("0A3F").received(k_safety_write);
    expect_cases(cases, *client);

    const auto sid = open_session();
    const std::string scoped = post + "&session=%23" + std::to_string(sid);
    expect_cases({{"POST", scoped, R"({"schema_version":4294967297})", 400, unsupported_version},
                  {"POST", scoped, R"({"held_slip_preset":"HIGH"})", 400,
                   error_body("invalid held_slip_preset")},
                  {"POST", scoped, "[]", 400, error_body("expected_brace")}},
                 *client);
    EXPECT_EQ(sim_of("0A3F").received(k_safety_write), writes);
    for (const auto& id : selection_order())
        EXPECT_EQ(request("GET", "/torvik3/" + id + "/config/safety" + k_on).body,
                  ok_body(k_defaults))
            << id;

    // The global master stands when the query does not say otherwise.
    core::settings::apply_json("session/serialization/experimental/enabled", "true");
    EXPECT_EQ(request("GET", k_config).status, 200);
    EXPECT_EQ(request("GET", k_config + "?experimental=0").body, not_found);
    core::settings::apply_json("session/serialization/experimental/enabled", "false");
}

TEST_F(HttpSafetyConfig, WildcardWritesGoArmByArmAndFlagTheSessionsOfTheArmsWritten) {
    const auto order = selection_order();
    ASSERT_EQ(order.size(), 3u);
    const auto sid = open_session();
    const std::string flagged = std::to_string(sid) + " safety";
    const std::string all = "/*torvik/*/config/safety" + k_on;
    const auto get = [&](const std::string& id) {
        return request("GET", "/torvik3/" + id + "/config/safety" + k_on).body;
    };
    const auto scoped = [&](const std::string& id) {
        return "/torvik3/" + id + "/config/safety" + k_on + "&session=%23" + std::to_string(sid);
    };
    const auto uncalibrated = error_body("device is not calibrated");

    // The first arm fails: nothing written, nobody told.
    auto r = request("POST", all, R"({"held_slip_preset":"low"})");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, uncalibrated);

    // The last arm fails: the two before it keep the write, and the session
    // holding them is told once.
    calibrate(order[0]);
    calibrate(order[1]);
    r = request("POST", all, R"({"held_slip_preset":"low"})");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, uncalibrated);
    const auto slip_low = config({{"held_slip_preset", "\"low\""}});
    EXPECT_EQ(get(order[0]), ok_body(slip_low));
    EXPECT_EQ(get(order[1]), ok_body(slip_low));
    EXPECT_EQ(get(order[2]), ok_body(k_defaults));
    ASSERT_TRUE(session_updates.wait_for(flagged, 1));
    EXPECT_EQ(session_updates.count(flagged), 1u);

    // Every arm: the patch over each one's own configuration, the last one's
    // the answer.
    calibrate(order[2]);
    r = request("POST", all, R"({"risk_total_preset":"high"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ok_body(config({{"risk_total_preset", "\"high\""}})));
    EXPECT_EQ(get(order[0]), ok_body(config({{"risk_total_preset", "\"high\""},
                                             {"held_slip_preset", "\"low\""}})));
    EXPECT_TRUE(session_updates.wait_for(flagged, 2));

    // A session's override, then {} device-global: the arm's current
    // configuration written again and kept as its baseline, so that the
    // session's restore finds nothing else to go back to.
    const auto scaling_off = config({{"workspace_auto_scaling_enabled", "false"},
                                     {"risk_total_preset", "\"high\""},
                                     {"held_slip_preset", "\"low\""}});
    // A route answers before the arm has its write: count from the moment the
    // arm has answered every earlier one.
    ASSERT_TRUE(eventually([&] { return device(order[0])->unanswered_safety_writes() == 0; }));
    const auto before = sim_of(order[0]).received(k_safety_write);
    r = request("POST", scoped(order[0]), R"({"workspace_auto_scaling_enabled":false})");
    EXPECT_EQ(r.body, ok_body(scaling_off));
    ASSERT_TRUE(
        eventually([&] { return sim_of(order[0]).received(k_safety_write) == before + 1; }));
    const auto writes = before + 1;
    r = request("POST", "/torvik3/" + order[0] + "/config/safety" + k_on, "{}");
    EXPECT_EQ(r.body, ok_body(scaling_off));
    EXPECT_TRUE(
        eventually([&] { return sim_of(order[0]).received(k_safety_write) == writes + 1; }));
    EXPECT_EQ(request("DELETE", scoped(order[0])).body, ok_body(scaling_off));
    EXPECT_EQ(get(order[0]), ok_body(scaling_off));

    // A reset of every arm; a session's override then restores the defaults.
    r = request("DELETE", all);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ok_body(k_defaults));
    for (const auto& id : order) EXPECT_EQ(get(id), ok_body(k_defaults)) << id;
    r = request("POST", scoped(order[1]), R"({"held_static_velocity_preset":"high"})");
    EXPECT_EQ(r.body, ok_body(config({{"held_static_velocity_preset", "\"high\""}})));
    EXPECT_EQ(get(order[1]), r.body);
    EXPECT_EQ(request("DELETE", scoped(order[1])).body, ok_body(k_defaults));
    EXPECT_EQ(request("GET", scoped(order[1])).body, ok_body(k_defaults));
    EXPECT_TRUE(session_updates.wait_for(flagged, 8));

    // A write the arm refuses after the answer: the arm still holds what it
    // last acknowledged, and that is what a read shows next. The restore's
    // write may still be on its way: refused, it would leave the override.
    for (const auto& id : {order[2], order[1]})
        ASSERT_TRUE(eventually([&] { return device(id)->unanswered_safety_writes() == 0; })) << id;
    sim_of(order[2]).set_safety_status(3);
    sim_of(order[1]).refuse(k_safety_write);
    for (const auto& id : {order[2], order[1]}) {
        SCOPED_TRACE(id);
        r = request("POST", "/torvik3/" + id + "/config/safety" + k_on,
                    R"({"held_slip_preset":"high"})");
        EXPECT_EQ(r.body, ok_body(config({{"held_slip_preset", "\"high\""}})));
        EXPECT_TRUE(eventually([&] { return get(id) == ok_body(k_defaults); }));
    }
}

// A session's override through another model's type, by index, lands on the
// session's arm at that place, and the sessions holding that arm are told.
TEST_F(HttpSafetyConfig, ASessionsOverrideByAnyArmModelFlagsTheSessionsOfItsArm) {
    for (const auto& id : selection_order()) calibrate(id);
    const auto sid = open_session();
    const auto target = "/torvik3x/0/config/safety" + k_on + "&session=%23" + std::to_string(sid);
    const auto r = request("POST", target, R"({"held_slip_preset":"low"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ok_body(config({{"held_slip_preset", "\"low\""}})));
    std::size_t took = 0;
    for (const auto& id : selection_order())
        took += request("GET", "/torvik3/" + id + "/config/safety" + k_on).body == r.body ? 1 : 0;
    EXPECT_EQ(took, 1u);
    EXPECT_TRUE(session_updates.wait_for(std::to_string(sid) + " safety", 1));
}

// Firmware too old for the safety requests, and for the motor driver.
class HttpSafetyFirmware : public safety_rig {
protected:
    HttpSafetyFirmware() : safety_rig({{7, 6}, {7, 11}}) {}
};

TEST_F(HttpSafetyFirmware, ARefusedCapabilityAnswersItsReasonAndIsReportedOnce) {
    // The firmware is checked after the calibration.
    calibrate("0A3F");
    calibrate("0B40");
    const auto sid = open_session();
    const std::string old_arm = "/torvik3/0A3F";
    const std::string newer = "/torvik3/0B40";
    const auto no_write =
        error_body("safety configuration (0xED) requires firmware >= 7.7, device reports 7.6");
    const auto newer_motor_driver =
        error_body("motor driver (0xD7/0xD8) requires firmware >= 7.12, device reports 7.11");
    expect_cases(
        {{"POST", old_arm + "/config/safety" + k_on, "{}", 422, no_write},
         {"POST", old_arm + "/config/safety" + k_on + "&session=%23" + std::to_string(sid), "{}",
          422, no_write},
         {"DELETE", old_arm + "/config/safety" + k_on, "", 422,
          error_body("safety reset (0xEE) requires firmware >= 7.7, device reports 7.6")},
         {"GET", old_arm + "/config/safety" + k_on, "", 200, ok_body(k_defaults)},
         {"GET", newer + "/status/safety/motor_driver" + k_on, "", 422, newer_motor_driver},
         {"POST", old_arm + "/commands/safety/motor_driver:release" + k_on, "", 422,
          error_body("motor driver (0xD7/0xD8) requires firmware >= 7.12, device reports 7.6")}},
        *client);
    // Events keep their order: the status read before the release reported nothing.
    ASSERT_TRUE(unsupported.wait_for("0A3F 215"));
    EXPECT_EQ(unsupported.seen(),
              (std::vector<std::string>{"0A3F 237", "0A3F 238", "0A3F 215"}));

    const auto r = request("POST", newer + "/commands/safety/motor_driver:release" + k_on);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, newer_motor_driver);
    EXPECT_TRUE(unsupported.wait_for("0B40 215"));
    EXPECT_EQ(sim_of("0B40").received(k_motor_driver_release), 0u);
    EXPECT_EQ(sim_of("0B40").received(k_motor_driver_read), 0u);

    // A reset of both: the newer arm resets, the older one refuses; the
    // session hears of the newer one's reset when it came first.
    const auto order = selection_order();
    const bool newer_first = order.front() == "0B40";
    EXPECT_EQ(request("DELETE", "/*torvik/*/config/safety" + k_on).status, 422);
    EXPECT_EQ(request("POST", newer + "/config/safety" + k_on, "{}").status, 200);
    const std::string flagged = std::to_string(sid) + " safety";
    ASSERT_TRUE(session_updates.wait_for(flagged, newer_first ? 2 : 1));
    EXPECT_EQ(session_updates.count(flagged), newer_first ? 2u : 1u);
}

// A connection's side of a reply: the status of each reply handed over.
struct recording_sink : net::reply_sink {
    event_log delivered;
    bool deliver(std::shared_ptr<net::http_context> context) override {
        delivered.add(std::to_string(context->response.status));
        return true;
    }
};

// The arm holds ports 1 and 2, with errors (0, 9, 3).
class HttpMotorDriver : public safety_rig {
protected:
    HttpMotorDriver() {
        arms[0]->set_motor_driver({.status = 5, .hold_mask = 0b011, .errors = {0, 9, 3}});
    }

    // An arm left without an answer stops at its serial client's deadline
    // and is found again: until a new instance of it is ready.
    void wait_found_again(std::uint64_t old_instance) {
        ASSERT_TRUE(eventually(
            [&] {
                const auto d = device("0A3F");
                return d && d->instance_serial() != old_instance && d->get_state(false).ready;
            },
            std::chrono::seconds(60)));
    }
};

TEST_F(HttpMotorDriver, StateAndReleaseAnswerWhatTheArmReports) {
    const std::string held =
        R"({"ports":[{"port":1,"held":true,"error_code":0,"error":"none"},)"
        R"({"port":2,"held":true,"error_code":9,"error":"unknown"},)"
        R"({"port":3,"held":false,"error_code":3,"error":"OVER_CURRENT"}]})";
    auto r = request("GET", k_status + k_on);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ok_body(held));
    // Polling asks the arm nothing once it has reported.
    const auto reads = arms[0]->received(k_motor_driver_read);
    EXPECT_EQ(request("GET", k_status + k_on + "&format=plain").body, held);
    EXPECT_EQ(arms[0]->received(k_motor_driver_read), reads);

    const std::string released_ports =
        R"([{"port":1,"held":false,"error_code":0,"error":"none"},)"
        R"({"port":2,"held":false,"error_code":9,"error":"unknown"},)"
        R"({"port":3,"held":false,"error_code":3,"error":"OVER_CURRENT"}])";
    const std::string released = R"({"status":5,"ports":)" + released_ports + "}";
    r = request("POST", k_release + k_on);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ok_body(released));
    EXPECT_EQ(request("POST", k_release + k_on + "&format=plain").body, released);
    r = request("POST", k_release + k_on + "&format=xml");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error_body("Invalid format"));
    EXPECT_EQ(arms[0]->received(k_motor_driver_release), 3u);
    EXPECT_EQ(request("GET", k_status + k_on).body,
              ok_body(R"({"ports":)" + released_ports + "}"));

}

// The arm left without an answer must stop at its own deadline.
class HttpMotorDriverUnanswered : public HttpMotorDriver {
protected:
    HttpMotorDriverUnanswered() { arms_time_out_as_in_service(); }
};

TEST_F(HttpMotorDriverUnanswered, AReleaseWaitsForTheArmWithoutHoldingThePort) {
    arms[0]->silence(k_motor_driver_release);
    const auto timeout = error_body("motor-driver release: no answer from device '0A3F'");

    // The handler hands the reply over and returns at once; the reply is
    // ended later, from the arm's side.
    auto instance = device("0A3F")->instance_serial();
    auto sink = std::make_shared<recording_sink>();
    auto ctx = std::make_shared<net::http_context>(sink);
    ctx->request.method = "POST";
    ctx->request.params = {
        {"device_type", "torvik3"}, {"id_or_index", "0A3F"}, {"experimental", "true"}};
    EXPECT_EQ(service::http_manager::motor_driver_release(ctx), net::deferred_reply);
    EXPECT_FALSE(ctx->ended());
    ASSERT_TRUE(sink->delivered.wait_for("504"));
    EXPECT_EQ(ctx->response.body, timeout);
    EXPECT_EQ(ctx->response.content_type, "application/json");
    wait_found_again(instance);

    // On the wire: the port answers others while the release waits.
    instance = device("0A3F")->instance_serial();
    http_client waiting(ports.http);
    auto sent = arms[0]->received(k_motor_driver_release);
    waiting.send("POST", k_release + k_on);
    ASSERT_TRUE(eventually([&] { return arms[0]->received(k_motor_driver_release) > sent; }));
    EXPECT_EQ(request("GET", "/version").status, 200);
    const auto r = waiting.receive();
    EXPECT_EQ(r.status, 504);
    EXPECT_EQ(r.body, timeout);
    wait_found_again(instance);

    // A client that leaves before the answer: its reply is dropped, and the
    // port goes on.
    instance = device("0A3F")->instance_serial();
    {
        http_client leaving(ports.http);
        sent = arms[0]->received(k_motor_driver_release);
        leaving.send("POST", k_release + k_on);
        ASSERT_TRUE(eventually([&] { return arms[0]->received(k_motor_driver_release) > sent; }));
    }
    wait_found_again(instance);
    EXPECT_EQ(request("GET", "/version").status, 200);
    arms[0]->answer_normally();
    EXPECT_EQ(request("POST", k_release + k_on).status, 200);
}

}  // namespace
}  // namespace korva::test
