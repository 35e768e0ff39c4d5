// Handedness, torque scaling, gravity compensation and home return routes on a
// started engine with two simulated arms: 0A3F on firmware 7.3 (no home
// return) and 0B40 on 7.4.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/torvik3.hpp"
#include "devices/types.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_config_fixture.hpp"
#include "support/config_writes.hpp"
#include "support/wire_bytes.hpp"

// ctest: one process per test

namespace korva::service {
namespace {

using sim::bytes;
using test::f32;
using test::config_writes;
using test::operator+;

constexpr std::uint8_t k_gravity = 225, k_torque = 226, k_handedness = 227, k_home_return = 231;

class ArmConfigRoutes : public test::http_config_rig {
protected:
    // What each arm reports at attach, and so keeps as its stored configuration:
    // 0A3F torque scaling off, gravity compensation on at 0.5, left-handed;
    // 0B40 torque scaling on, gravity compensation off at 0.25, handedness
    // none (a value outside left and right).
    ArmConfigRoutes() : http_config_rig({{7, 3}, {7, 4}}) {
        arms[0]->set_config(k_torque, {0});
        arms[0]->set_config(k_gravity, bytes{1} + f32({0.5f}));
        arms[0]->set_config(k_handedness, {0});
        arms[1]->set_config(k_torque, {1});
        arms[1]->set_config(k_gravity, bytes{0} + f32({0.25f}));
        arms[1]->set_config(k_handedness, {2});
    }

    sim::torvik3& arm(const std::string& id) { return *arms[id == "0A3F" ? 0 : 1]; }
    // The id of the arm the index 0 names: detection decides the order.
    std::string first_arm_id() {
        const auto found = manager().devices().select_devices<devices::torvik3>(
            devices::parse_selector("torvik3:0"));
        return found.empty() ? std::string() : found.front()->device_id();
    }
    std::string other_arm_id() { return first_arm_id() == "0A3F" ? "0B40" : "0A3F"; }

    // "session-updated" events published for the session on the lane, counted
    // from the log: they are written before the route replies.
    std::size_t updates_of(std::uint32_t session, const std::string& lane) const {
        return log.count("[event:session-updated] [session #" + std::to_string(session) + "] '" +
                         lane + "' updated");
    }
    std::size_t all_updates() const { return log.count("[event:session-updated] [session #"); }
    std::size_t all_writes() {
        std::size_t n = 0;
        for (const auto& a : arms)
            for (const auto sub : {k_gravity, k_torque, k_handedness, k_home_return})
                n += config_writes(*a, sub).size();
        return n;
    }

    struct route_case {
        const char* method;
        const char* target;
        const char* body;
        int status;
        std::string reply;
    };
    void expect_replies(const std::vector<route_case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
            const auto r = client->request(c.method, c.target, c.body);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.reply);
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        }
    }
};

TEST_F(ArmConfigRoutes, HandednessWriteQueuesTheRequestAndFlagsEach31SessionOnce) {
    const auto studio = open_session("studio");
    const auto hid = open_session("hid");
    const auto legacy = open_session("old", true);
    const auto first = first_arm_id();
    ASSERT_FALSE(first.empty());

    expect_replies(
        {{"POST", "/torvik3/0/config/handedness", "\"left\"", 200, ok_body("\"left\"")}});
    ASSERT_TRUE(
        test::eventually([&] { return config_writes(arm(first), k_handedness).size() == 1; }));
    EXPECT_EQ(config_writes(arm(first), k_handedness).front(), bytes{0});
    EXPECT_TRUE(config_writes(arm(other_arm_id()), k_handedness).empty());
    EXPECT_EQ(updates_of(studio, "handedness"), 1u);
    EXPECT_EQ(updates_of(hid, "handedness"), 1u);
    EXPECT_EQ(updates_of(legacy, "handedness"), 0u);
    EXPECT_TRUE(session_updates.wait_for(std::to_string(studio) + " handedness"));

    // Every arm of the family written, each 3.1 session still flagged once.
    expect_replies({{"POST", "/*torvik/*/config/handedness", " \"right\" trailing", 200,
                     ok_body("\"right\"")}});
    for (const auto* id : {"0A3F", "0B40"})
        ASSERT_TRUE(test::eventually([&] {
            const auto w = config_writes(arm(id), k_handedness);
            return !w.empty() && w.back() == bytes{1};
        })) << id;
    EXPECT_EQ(config_writes(arm(first), k_handedness).size(), 2u);
    EXPECT_EQ(updates_of(studio, "handedness"), 2u);
    EXPECT_EQ(updates_of(hid, "handedness"), 2u);
    EXPECT_EQ(updates_of(legacy, "handedness"), 0u);
}

TEST_F(ArmConfigRoutes, RefusalsChangeNothingAndFlagNobody) {
    open_session("studio");
    const auto writes_before = all_writes();
    const auto updates_before = all_updates();
    const std::string arm_type = "N5korva7devices7torvik3E";
    expect_replies({
        {"GET", "/all/*/config/handedness", "", 400, error_body("device must be an torvik")},
        {"POST", "/*/*/config/torque_scaling", R"({"enabled":true})", 400,
         error_body("device must be an torvik")},
        {"DELETE", "/sarn_grip/0/config/gravity_compensation", "", 400,
         error_body("device must be an torvik")},
        {"GET", "/*torvik/*/config/torque_scaling", "", 400,
         error_body("ambiguous selector not allowed for GET")},
        {"GET", "/torvik3/*/config/gravity_compensation", "", 400,
         error_body("ambiguous selector not allowed for GET")},
        {"GET", "/robot/0/config/handedness", "", 400,
         error_body("invalid device selector 'robot:0': unknown device type 'robot'")},
        {"GET", "/torvik3/%23FFFF/config/handedness", "", 404,
         error_body("no unique '" + arm_type + "' matches 'torvik3#FFFF'")},
        {"GET", "/torvik3/0/config/handedness?format=text", "", 400, error_body("Invalid format")},
        // The bare handedness string.
        {"POST", "/torvik3/0/config/handedness", "\"unknown\"", 400,
         error_body("invalid handedness value")},
        {"POST", "/torvik3/0/config/handedness", R"({"handedness":"left"})", 400,
         error_body("expected_quote")},
        {"POST", "/torvik3/0/config/handedness", "", 400, error_body("no_read_input")},
        {"POST", "/torvik3/0/config/handedness", "\"LEFT\"", 400, error_body("unexpected_enum")},
        {"POST", "/torvik3/0/config/handedness", "\"left", 400, error_body("expected_quote")},
        // Records that would leave a member unset.
        {"POST", "/torvik3/0/config/torque_scaling", "{}", 400,
         error_body("missing field: 'enabled'")},
        {"POST", "/torvik3/0/config/torque_scaling", R"({"enabled":1})", 400,
         error_body("expected_true_or_false")},
        {"POST", "/torvik3/0/config/gravity_compensation", R"({"scaling_factor":0.5})", 400,
         error_body("missing field: 'enabled'")},
        {"POST", "/torvik3/0/config/gravity_compensation", "{}", 400,
         error_body("missing field: 'enabled'")},
        {"POST", "/torvik3/0/config/gravity_compensation", R"({"enabled":true})", 400,
         error_body("missing field: 'scaling_factor'")},
        {"POST", "/torvik3/0/config/gravity_compensation", "[true, 0.5]", 400,
         error_body("expected_brace")},
        // A write that reaches no arm.
        {"POST", "/torvik3/%23FFFF/config/handedness", "\"left\"", 404,
         error_body("no device matches selector 'torvik3#FFFF'")},
        {"DELETE", "/torvik3/%23FFFF/config/handedness", "", 404,
         error_body("no device matches selector 'torvik3#FFFF'")},
        {"POST", "/torvik3/5/config/torque_scaling", R"({"enabled":true})", 404,
         error_body("no device matches selector 'torvik3:5'")},
        {"DELETE", "/torvik3x/*/config/gravity_compensation", "", 404,
         error_body("no device matches selector 'torvik3x'")},
        // Home return: one arm, whatever the method.
        {"GET", "/torvik3/*/config/home_return", "", 400,
         error_body("ambiguous device selector, multiple could match")},
        {"POST", "/all/*/config/home_return", R"({"enabled":true})", 400,
         error_body("wildcard device selector 'all' is not allowed here")},
        {"POST", "/sarn_grip/0/config/home_return", R"({"enabled":true})", 400,
         error_body("Device must be an torvik")},
        {"DELETE", "/torvik3/%23FFFF/config/home_return", "", 404,
         error_body("no unique '" + arm_type + "' matches 'torvik3#FFFF'")},
        {"POST", "/torvik3/%230B40/config/home_return", "{}", 400,
         error_body("missing field: 'enabled'")},
        {"POST", "/torvik3/%230B40/config/home_return", R"("on")", 400,
         error_body("expected_brace")},
    });
    EXPECT_EQ(all_updates(), updates_before);
    // One write to each arm after the refusals: once they have arrived, so
    // would anything a refusal had queued before them.
    expect_replies({{"POST", "/*torvik/*/config/torque_scaling", R"({"enabled":true})", 200,
                     ok_body(R"({"enabled":true})")}});
    ASSERT_TRUE(test::eventually([&] {
        return !config_writes(arm("0A3F"), k_torque).empty() &&
               !config_writes(arm("0B40"), k_torque).empty();
    }));
    EXPECT_EQ(all_writes(), writes_before + 2);
}

TEST_F(ArmConfigRoutes, ReadsWritesAndRestoresTheStoredValues) {
    const auto studio = open_session("studio");
    const auto first = first_arm_id();
    ASSERT_FALSE(first.empty());
    const auto stored_gravity = [](const std::string& id) {
        return id == "0A3F" ? R"({"enabled":true,"scaling_factor":0.5})"
                            : R"({"enabled":false,"scaling_factor":0.25})";
    };
    expect_replies({
        {"GET", "/torvik3/0A3F/config/torque_scaling?format=plain", "", 200,
         R"({"enabled":false})"},
        {"GET", "/torvik3/0B40/config/torque_scaling", "", 200, ok_body(R"({"enabled":true})")},
        {"GET", "/torvik3/0B40/config/gravity_compensation", "", 200,
         ok_body(stored_gravity("0B40"))},
        {"GET", "/torvik3/0A3F/config/handedness", "", 200, ok_body("\"left\"")},
        {"GET", "/torvik3/0B40/config/handedness?format=plain", "", 200, "\"unknown\""},
    });

    // A write goes to every arm the selector names; the state follows the arm.
    expect_replies({{"POST", "/*torvik/*/config/torque_scaling", R"({"enabled":true,"x":[{}]})",
                     200, ok_body(R"({"enabled":true})")}});
    for (const auto* id : {"0A3F", "0B40"})
        ASSERT_TRUE(test::eventually([&] {
            return config_writes(arm(id), k_torque) == std::vector<bytes>{bytes{1}};
        })) << id;
    ASSERT_TRUE(test::eventually([&] {
        return client->get("/torvik3/0A3F/config/torque_scaling").body ==
               ok_body(R"({"enabled":true})");
    }));
    expect_replies({{"POST", "/torvik3/0A3F/config/gravity_compensation",
                     R"({"scaling_factor":0.75,"enabled":false})", 200,
                     ok_body(R"({"enabled":false,"scaling_factor":0.75})")}});
    ASSERT_TRUE(
        test::eventually([&] { return config_writes(arm("0A3F"), k_gravity).size() == 1; }));
    EXPECT_EQ(config_writes(arm("0A3F"), k_gravity).front(), bytes{0} + f32({0.75f}));

    // DELETE puts back each arm's own stored value and answers the first one's.
    expect_replies({
        {"DELETE", "/*torvik/*/config/gravity_compensation", "", 200,
         ok_body(stored_gravity(first))},
        {"DELETE", "/torvik3/0A3F/config/torque_scaling", "", 200, ok_body(R"({"enabled":false})")},
        {"DELETE", "/torvik3/0A3F/config/handedness", "", 200, ok_body("\"left\"")},
        // No stored handedness: right-handed.
        {"DELETE", "/torvik3/0B40/config/handedness", "", 200, ok_body("\"right\"")},
    });
    const std::vector<std::pair<const char*, bytes>> restored = {
        {"0A3F", bytes{1} + f32({0.5f})}, {"0B40", bytes{0} + f32({0.25f})}};
    for (const auto& [id, payload] : restored)
        ASSERT_TRUE(test::eventually([&, id = id, payload = payload] {
            const auto w = config_writes(arm(id), k_gravity);
            return !w.empty() && w.back() == payload;
        })) << id;
    ASSERT_TRUE(test::eventually([&] { return config_writes(arm("0A3F"), k_torque).size() == 2; }));
    EXPECT_EQ(config_writes(arm("0A3F"), k_torque).back(), bytes{0});
    for (const auto& [id, value] : {std::pair{"0A3F", 0}, std::pair{"0B40", 1}})
        ASSERT_TRUE(test::eventually([&, id = id, value = value] {
            return config_writes(arm(id), k_handedness) ==
                   std::vector<bytes>{bytes{static_cast<std::uint8_t>(value)}};
        })) << id;
    // One flag per write for the session holding both arms.
    EXPECT_EQ(updates_of(studio, "torque_scaling"), 2u);
    EXPECT_EQ(updates_of(studio, "gravity_compensation"), 2u);
    EXPECT_EQ(updates_of(studio, "handedness"), 2u);
}

TEST_F(ArmConfigRoutes, HomeReturnNeedsTheFirmwareThatHasIt) {
    open_session("studio");
    const auto updates_before = all_updates();
    const std::string refused = "home return (0xE7) requires firmware >= 7.4, device reports 7.3";
    // The event's own line, not its envelope's.
    const std::string event = "[event:device-protocol-unsupported] [";
    expect_replies({
        {"GET", "/torvik3/0B40/config/home_return", "", 200, ok_body(R"({"enabled":false})")},
        {"POST", "/torvik3/0B40/config/home_return", R"({"enabled":false,"gain":2})", 200,
         ok_body(R"({"enabled":false})")},
        {"DELETE", "/torvik3/0B40/config/home_return?format=plain", "", 200, R"({"enabled":true})"},
        {"POST", "/torvik3/0A3F/config/home_return", R"({"enabled":true})", 422,
         error_body(refused)},
    });
    EXPECT_EQ(log.count(event), 1u);
    // Within the rate gate the refusal is the same, without a second event.
    expect_replies({
        {"DELETE", "/torvik3/0A3F/config/home_return", "", 422, error_body(refused)},
        {"POST", "/torvik3/0A3F/config/home_return", R"({"enabled":false})", 422,
         error_body(refused)},
    });
    EXPECT_EQ(log.count(event), 1u);
    ASSERT_TRUE(test::eventually(
        [&] { return config_writes(arm("0B40"), k_home_return).size() == 2; }));
    EXPECT_EQ(config_writes(arm("0B40"), k_home_return), (std::vector<bytes>{bytes{0}, bytes{1}}));
    EXPECT_TRUE(config_writes(arm("0A3F"), k_home_return).empty());

    // An arm that refused the command at run time is refused with its own text.
    arm("0B40").refuse({14, k_home_return});
    expect_replies({{"POST", "/torvik3/0B40/config/home_return", R"({"enabled":true})", 200,
                     ok_body(R"({"enabled":true})")}});
    ASSERT_TRUE(test::eventually(
        [&] { return log.count("[torvik3 #0B40] 'home_return' config not supported") == 1; }));
    expect_replies({{"POST", "/torvik3/0B40/config/home_return", R"({"enabled":true})", 422,
                     error_body("home return (0xE7) not supported by the device firmware")}});
    EXPECT_EQ(log.count(event), 2u);
    EXPECT_EQ(all_updates(), updates_before);
}

}  // namespace
}  // namespace korva::service
