// The position hold against a loopback service of a chosen version: the
// clutch route and the legacy hold flag, a release that arrives during the
// engage, the pie's toggle on both routes, a failed clear of the flag that
// is retried, and the flag cleared at exit.
#include <gtest/gtest.h>

#include "features/clutch_stub.hpp"
#include "support/stub_server.hpp"

namespace position_hold_test {

using namespace std::chrono_literals;
namespace ca = device_manager::features::clutch_arm;
namespace ph = device_manager::features::position_hold;
namespace undo = device_manager::features::undo;
using hub_test::StubServer;
using hub_test::StubService;
using Json = device_manager::ordered_json;
using Strings = std::vector<std::string>;

const std::string hold = "/*torvik/0/state/hold";

class PositionHold : public ::testing::Test {
protected:
    void version(const std::string& v) { c.ws.stub.rig.manager().version = v; }
    // As the dispatch's press and release edges, one after the other.
    void press(bool clutch_navigation) {
        const auto owner = clutch_navigation ? ph::clutch_navigation_owner : ph::workspace_clutch_owner;
        ph::KEY_OWNER.store(owner);
        c.run(ph::on_pressed(clutch_navigation, owner));
    }
    void unpress(bool clutch_navigation) {
        ph::KEY_OWNER.store(ph::no_owner);
        c.run(ph::disengage(clutch_navigation));
    }
    hub_test::ClutchStub c;
};

TEST_F(PositionHold, TheRouteFollowsTheServiceVersion) {
    struct Case {
        const char* version;
        bool clutch_route;
    };
    for (const auto& k : {Case{"3.5.3", true}, Case{"4.0.0", true}, Case{"3.5.2", false}, Case{"3.6.0-demofair", false}}) {
        hub_test::ClutchStub fresh;
        fresh.ws.stub.rig.manager().version = k.version;
        for (const bool clutch_navigation : {false, true}) {
            const auto owner = clutch_navigation ? ph::clutch_navigation_owner : ph::workspace_clutch_owner;
            ph::KEY_OWNER.store(owner);
            fresh.run(ph::on_pressed(clutch_navigation, owner));
            if (k.clutch_route) {
                EXPECT_EQ(ca::HOLDERS.load(), 1u) << k.version << clutch_navigation;
                EXPECT_EQ(ca::ARMED_FULL.load(), !clutch_navigation) << k.version;
            }
            ph::KEY_OWNER.store(ph::no_owner);
            fresh.run(ph::disengage(clutch_navigation));
            EXPECT_EQ(ca::HOLDERS.load(), 0u) << k.version;
        }
        if (k.clutch_route) {
            EXPECT_EQ(fresh.sent(), (Strings{"POST /*torvik/0/config/navigation?session=9 " + ca::arm_body(true, false).dump(),
                                             "DELETE /*torvik/0/config/navigation?session=9",
                                             "POST /*torvik/0/config/navigation?session=9 " + ca::arm_body(false, false).dump(),
                                             "DELETE /*torvik/0/config/navigation?session=9"}))
                << k.version;
        } else {
            // "clutchNavigation" has no legacy fallback: nothing is sent for it.
            EXPECT_EQ(fresh.sent(), (Strings{"POST " + hold + " {}", "DELETE " + hold})) << k.version;
            EXPECT_TRUE(fresh.log.has("[position-hold] clutchNavigation arm failed: clutch navigation needs a 3.5.3+ "
                                      "service (no legacy hold fallback)"))
                << k.version;
            EXPECT_TRUE(fresh.log.has("[position-hold] requested hold \u2014 button A now drives the navigation clutch"));
            EXPECT_EQ(fresh.events("navigation-armed"), (std::vector<bool>{true, false})) << k.version;
        }
    }
}

TEST_F(PositionHold, AReleaseDuringTheEngageDisengagesOnceItEnds) {
    version("3.5.9");
    // The trigger was let go before the engage finished.
    ph::KEY_OWNER.store(ph::no_owner);
    c.run(ph::on_pressed(false, ph::workspace_clutch_owner));
    EXPECT_EQ(ca::HOLDERS.load(), 0u);
    EXPECT_EQ(ph::ENGAGED_BY.load(), ph::no_owner);
    EXPECT_EQ(c.deletes(), (Strings{"DELETE /*torvik/0/config/navigation?session=9"}));

    // A failed engage leaves nothing for the release to end.
    c.sessions({});
    press(false);
    unpress(false);
    EXPECT_EQ(c.deletes().size(), 1u);
    EXPECT_TRUE(c.log.has("[position-hold] workspaceClutch arm failed: no active client session to hold"));
}

TEST_F(PositionHold, TheToggleOnTheClutchRoute) {
    version("3.5.9");
    EXPECT_EQ(c.invoke_bool("position_hold_toggle"), true);
    EXPECT_TRUE(ph::PIE_LATCHED.load());
    EXPECT_TRUE(ca::ARMED_FULL.load());
    EXPECT_EQ(c.invoke_bool("position_hold_toggle"), false);
    EXPECT_EQ(ca::HOLDERS.load(), 0u);

    // Beside a key's freeze arming: the already-armed text, and the latch stays off.
    press(true);
    const auto beside = c.invoke("position_hold_toggle");
    ASSERT_FALSE(beside);
    EXPECT_EQ(beside.error(), "clutch already armed with the freeze body \u2014 release it before arming full");
    EXPECT_FALSE(ph::PIE_LATCHED.load());
    unpress(true);
}

TEST_F(PositionHold, TheLegacyToggleNegatesTheFlagItReads) {
    struct Case {
        const char* label;
        StubServer::Answer read;
        bool want;
    };
    const Case cases[] = {
        {"held", StubServer::json(200, R"({"data":{"held":true}})"), false},
        {"not held", StubServer::json(200, R"({"data":{"held":false}})"), true},
        {"held as text", StubServer::json(200, R"({"data":{"held":"true"}})"), true},
        {"array", StubServer::json(200, "[]"), true},
        {"not JSON", StubServer::json(200, "<html>"), true},
        {"status not looked at", StubServer::json(500, R"({"data":{"held":true}})", "Internal Server Error"), false},
        {"cut", StubServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{", false}, true},
    };
    for (const auto& k : cases) {
        hub_test::ClutchStub fresh;
        fresh.ws.stub.rig.manager().version = "3.5.2";
        fresh.hold_by([&](const StubService::Request& r) {
            if (r.method == "GET") return k.read;
            return StubServer::json(200, R"({"ok":true})");
        });
        EXPECT_EQ(fresh.invoke_bool("position_hold_toggle"), k.want) << k.label;
        const auto sent = fresh.sent();
        ASSERT_EQ(sent.size(), 2u) << k.label;
        EXPECT_EQ(sent[1], k.want ? "POST " + hold + " {}" : "DELETE " + hold) << k.label;
    }
}

TEST_F(PositionHold, ARefusedSetIsTheToggleError) {
    version("3.5.2");
    c.hold_by([](const StubService::Request& r) {
        if (r.method == "GET") return StubServer::json(200, "{}");
        return StubServer::json(500, "nope", "Internal Server Error");
    });
    const auto toggled = c.invoke("position_hold_toggle");
    ASSERT_FALSE(toggled);
    EXPECT_EQ(toggled.error(), "hold POST rejected (HTTP 500 Internal Server Error)");
    EXPECT_TRUE(c.log.has("[position-hold] hold POST rejected (HTTP 500 Internal Server Error): nope"));
}

TEST_F(PositionHold, AFailedClearIsRetriedUnlessAHoldIsEngagedAgain) {
    version("3.5.2");
    std::atomic<int> refusals{2};
    c.hold_by([&](const StubService::Request& r) {
        if (r.method == "DELETE" && refusals-- > 0) return StubServer::json(500, "", "Internal Server Error");
        return StubServer::json(200, R"({"ok":true})");
    });
    press(false);
    unpress(false);
    EXPECT_TRUE(c.log.has("[position-hold] hold release failed: hold DELETE rejected (HTTP 500 Internal Server Error)"));
    ASSERT_TRUE(c.clock->wait_for_pauses(undo::retry_pauses[0]));
    c.clock->advance(undo::retry_pauses[0]);
    ASSERT_TRUE(c.clock->wait_for_pauses(undo::retry_pauses[1]));
    c.clock->advance(undo::retry_pauses[1]);
    ASSERT_TRUE(hub_test::eventually([&] { return c.deletes().size() == 3; }));
    ASSERT_TRUE(hub_test::eventually([&] { return c.events("navigation-armed").size() == 2; }));
    EXPECT_EQ(c.events("navigation-armed"), (std::vector<bool>{true, false}));

    // Engaged again before the retry: the retry sends nothing.
    refusals = 1;
    press(false);
    unpress(false);
    ASSERT_TRUE(c.clock->wait_for_pauses(undo::retry_pauses[0]));
    press(false);
    c.clock->advance(undo::retry_pauses[0]);
    ASSERT_TRUE(hub_test::eventually([&] { return c.clock->pending() == 0; }));
    EXPECT_EQ(c.deletes().size(), 4u);
    ph::KEY_OWNER.store(ph::no_owner);
}

TEST_F(PositionHold, TheFlagItSetIsClearedAtExit) {
    version("3.5.2");
    press(false);
    undo::add_exit_undo("position-hold", ph::undo_at_exit);
    c.run(undo::run_exit_undos());
    EXPECT_EQ(c.deletes(), (Strings{"DELETE " + hold}));

    // Set again, and the clear is refused at exit.
    c.hold_by([](const StubService::Request& r) {
        if (r.method == "DELETE") return StubServer::json(500, "", "Internal Server Error");
        return StubServer::json(200, R"({"ok":true})");
    });
    undo::reset_for_test();
    press(false);
    undo::add_exit_undo("position-hold", ph::undo_at_exit);
    c.run(undo::run_exit_undos());
    EXPECT_TRUE(c.log.has(
        "[position-hold] hold still set at exit: hold DELETE rejected (HTTP 500 Internal Server Error)"));
    ph::KEY_OWNER.store(ph::no_owner);
}

}  // namespace position_hold_test
