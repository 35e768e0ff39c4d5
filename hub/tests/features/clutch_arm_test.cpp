// The workspace clutch against a loopback service: the gate, joining and
// leaving an arming, sessions that refuse, the body the service gets, the
// announcements to the pages, a disarm that failed and is retried, the exit
// undo; and the grip watch fed frames by the test.
#include <gtest/gtest.h>

#include "features/clutch_stub.hpp"
#include "support/stub_server.hpp"

namespace clutch_arm_test {

using namespace std::chrono_literals;
namespace ca = device_manager::features::clutch_arm;
namespace undo = device_manager::features::undo;
using hub_test::StubServer;
using hub_test::StubService;
using Json = device_manager::ordered_json;
using Strings = std::vector<std::string>;

const std::string navigation9 = "/*torvik/0/config/navigation?session=9";

class ClutchArm : public ::testing::Test {
protected:
    hub_test::ClutchStub c;
};

TEST_F(ClutchArm, TheBodiesAndTheInputs) {
    struct Case {
        bool full, engaged;
        bool want_engaged;
        std::size_t inputs;
    };
    for (const auto& k : {Case{false, true, true, 1}, Case{true, true, false, 2}, Case{false, false, false, 1},
                          Case{true, false, false, 2}}) {
        const auto body = ca::arm_body(k.full, k.engaged);
        EXPECT_EQ(body["mode"], "clutch");
        const auto& clutch = body["clutch"];
        EXPECT_EQ(clutch["engaged"], k.want_engaged) << k.full << k.engaged;
        EXPECT_EQ(clutch["inputs"].size(), k.inputs) << k.full << k.engaged;
        EXPECT_EQ(clutch["components"], "position");
        EXPECT_FALSE(clutch.contains("component"));
        EXPECT_EQ(clutch["motion_scale"], 0.0);
        EXPECT_EQ(clutch["force_scale"], 0.0);
        EXPECT_EQ(clutch["inputs"][0], (Json{{"path", "b"}, {"prevent_default", true}}));
        if (k.full) {
            EXPECT_EQ(clutch["inputs"][1], (Json{{"path", "a"},
                                                 {"prevent_default", false},
                                                 {"settings", {{"motion_scale", 0.2}, {"force_scale", 0.8}}}}));
        }
    }
    EXPECT_EQ(ca::to_json(ca::clutch_inputs()), (Json{{"hold", "b"}, {"save", "a"}}));
}

TEST_F(ClutchArm, TheGateOfANewArming) {
    const std::string experiment = "the workspace clutch is an experiment \u2014 enable Experiments in Settings";
    const std::string needs_live = "clutch navigation needs a live Zuvarave session in the foreground (or Experiments enabled)";
    const std::string recording = "recording a starting position needs a live Zuvarave session";
    struct Case {
        bool experiments, live, unlocked, full, panel;
        std::string error;  // empty: armed
    };
    const Case cases[] = {
        {false, true, true, true, false, experiment},
        {false, false, false, false, false, needs_live},
        {false, true, false, false, false, ""},
        {false, true, false, false, true, recording},
        {false, false, true, false, true, recording},
        {false, true, true, false, true, ""},
        {true, false, false, true, false, ""},
        {true, false, false, false, true, ""},
    };
    for (const auto& k : cases) {
        c.settings({{"experimentalUiVisible", k.experiments}, {"freeformUnlocked", k.unlocked}});
        c.live(k.live);
        const auto armed = c.acquire(k.full, k.panel);
        const auto label = testing::Message() << k.experiments << k.live << k.unlocked << k.full << k.panel;
        if (k.error.empty()) {
            EXPECT_TRUE(armed) << label << armed.error();
            EXPECT_EQ(ca::HOLDERS.load(), 1u) << label;
            c.release();
        } else {
            ASSERT_FALSE(armed) << label;
            EXPECT_EQ(armed.error(), k.error) << label;
            EXPECT_EQ(ca::HOLDERS.load(), 0u) << label;
        }
        EXPECT_EQ(ca::HOLDERS.load(), 0u);
    }
}

TEST_F(ClutchArm, NoTargetSessionFailsWithNothingSent) {
    c.sessions({{5, "co.korva.hub::hid", {"04A1"}}});
    const auto armed = c.acquire(false);
    ASSERT_FALSE(armed);
    EXPECT_EQ(armed.error(), "no active client session to hold");
    EXPECT_TRUE(c.sent().empty());
}

TEST_F(ClutchArm, JoiningTheSameBodyAddsAHolderAndTheLastReleaseDisarms) {
    ASSERT_TRUE(c.acquire(false));
    // The gate is not asked again for a join.
    c.settings({{"experimentalUiVisible", false}});
    c.live(false);
    ASSERT_TRUE(c.acquire(false));
    EXPECT_EQ(ca::HOLDERS.load(), 2u);
    const auto other = c.acquire(true);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "clutch already armed with the freeze body \u2014 release it before arming full");
    EXPECT_EQ(c.sent(), (Strings{"POST " + navigation9 + " " + ca::arm_body(false, false).dump()}));

    c.release();
    EXPECT_EQ(ca::HOLDERS.load(), 1u);
    EXPECT_TRUE(c.deletes().empty());
    c.release();
    EXPECT_EQ(ca::HOLDERS.load(), 0u);
    EXPECT_EQ(c.deletes(), (Strings{"DELETE " + navigation9}));
    EXPECT_EQ(c.events("navigation-armed"), (std::vector<bool>{true, false}));
    EXPECT_TRUE(c.log.has("[clutch-arm] session 9 armed - grip b holds (pure freeze)"));
    EXPECT_TRUE(c.log.has("[clutch-arm] session 9 released"));
    c.release();  // nothing armed: nothing happens
    EXPECT_EQ(c.deletes().size(), 1u);
}

TEST_F(ClutchArm, ASessionThatRefusesStaysUnarmedAndIsNeverReleased) {
    c.sessions({{7, "app.x", {"04A1"}}, {9, "app.x", {"04A1"}}});
    c.navigation_of("7", [](const StubService::Request&) { return StubServer::json(404, "", "Not Found"); });
    ASSERT_TRUE(c.acquire(true));
    EXPECT_EQ(c.log.count("[clutch-arm] session 7 rejected (HTTP 404 Not Found): "), 1u);
    EXPECT_TRUE(c.log.has("[clutch-arm] session 9 armed - grip b holds, grip a slow motion"));
    c.release();
    EXPECT_EQ(c.deletes(), (Strings{"DELETE " + navigation9}));
    const auto sent = c.sent();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const std::string& r) { return r.starts_with("POST /*torvik/0/config/navigation?session=7 "); }),
              1);
}

TEST_F(ClutchArm, WhenEverySessionRefusesTheLastErrorIsTheAnswer) {
    struct Case {
        const char* label;
        StubServer::Answer answer;
        std::string error;  // empty: any transport error
    };
    const std::string mib(1 << 20, 'x');
    const Case cases[] = {
        {"404 without body", StubServer::json(404, "", "Not Found"), "clutch rejected (HTTP 404 Not Found)"},
        {"500 with body", StubServer::json(500, "busy", "Internal Server Error"), "busy"},
        {"500 without body", StubServer::json(500, "", "Internal Server Error"),
         "clutch rejected (HTTP 500 Internal Server Error)"},
        {"1 MiB body", StubServer::json(500, mib, "Internal Server Error"),
         std::string(1024, 'x') + "\u2026"},
        {"invalid UTF-8", StubServer::json(400, "\xff\xfe", "Bad Request"), "\ufffd\ufffd"},
        {"cut connection", StubServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{", false}, ""},
    };
    for (const auto& k : cases) {
        hub_test::ClutchStub fresh;
        fresh.navigation_of("9", [&](const StubService::Request&) { return k.answer; });
        const auto armed = fresh.acquire(false);
        ASSERT_FALSE(armed) << k.label;
        if (!k.error.empty()) {
            EXPECT_EQ(armed.error(), k.error) << k.label;
        } else {
            EXPECT_FALSE(armed.error().empty()) << k.label;
        }
        EXPECT_EQ(ca::HOLDERS.load(), 0u) << k.label;
        EXPECT_TRUE(fresh.events("navigation-armed").empty()) << k.label;
        EXPECT_LT(fresh.log.text().size(), 8u * 1024) << k.label << ": the body is cut in the log";
    }
}

TEST_F(ClutchArm, AnnouncementsChangeOnceAndWaitForTheApplicationHandle) {
    ca::reset_for_test();  // no handle
    ca::announce_navigation_armed(true);
    ca::announce_navigation_armed(true);
    EXPECT_TRUE(ca::ANNOUNCED.load());
    ca::set_app_handle(c.app());
    ca::announce_navigation_armed(true);
    EXPECT_TRUE(c.events("navigation-armed").empty()) << "the value did not change";
    ca::announce_navigation_armed(false);
    ca::announce_navigation_armed(false);
    EXPECT_EQ(c.events("navigation-armed"), (std::vector<bool>{false}));

    // The hold button without a holder does not engage.
    ca::HOLD_DOWN.store(true);
    ca::refresh_engaged();
    EXPECT_FALSE(ca::ENGAGED_ANNOUNCED.load());
    EXPECT_TRUE(c.events("clutch-engaged-changed").empty());

    // An idle panel release touches nothing.
    c.run(ca::release_panel());
    EXPECT_EQ(ca::HOLDERS.load(), 0u);
    EXPECT_TRUE(c.events("clutch-engaged-changed").empty());
    EXPECT_TRUE(c.sent().empty());
}

TEST_F(ClutchArm, AFailedDisarmIsRetriedOnTheScheduleUntilItLands) {
    int deletes = 0;
    std::mutex m;
    c.navigation_of("9", [&](const StubService::Request& r) {
        std::lock_guard l(m);
        if (r.method == "DELETE" && ++deletes < 4) return StubServer::json(500, "", "Internal Server Error");
        return StubServer::json(200, R"({"ok":true})");
    });
    ASSERT_TRUE(c.acquire(false));
    c.release();
    // Announced as disarmed, but kept.
    EXPECT_EQ(ca::HOLDERS.load(), 0u);
    EXPECT_EQ(c.events("navigation-armed"), (std::vector<bool>{true, false}));
    EXPECT_EQ(c.run(ca::stranded_sessions()), (Strings{"9"}));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.clock->wait_for_pauses(undo::retry_pauses[i]));
        c.clock->advance(undo::retry_pauses[i]);
    }
    ASSERT_TRUE(hub_test::eventually([&] { return c.deletes().size() == 4; }));
    ASSERT_TRUE(hub_test::eventually([&] { return c.run(ca::stranded_sessions()).empty(); }));
    EXPECT_TRUE(c.log.has("[clutch-arm] session 9 released"));
    EXPECT_FALSE(c.log.has("still armed"));
}

TEST_F(ClutchArm, FourFailedRetriesAreLoggedAndTheNextArmingTakesTheSessionOff) {
    std::atomic<bool> refuse{true};
    c.navigation_of("9", [&](const StubService::Request& r) {
        if (r.method == "DELETE" && refuse) return StubServer::json(500, "", "Internal Server Error");
        return StubServer::json(200, R"({"ok":true})");
    });
    ASSERT_TRUE(c.acquire(false));
    c.release();
    for (const auto pause : undo::retry_pauses) {
        ASSERT_TRUE(c.clock->wait_for_pauses(pause));
        c.clock->advance(pause);
    }
    ASSERT_TRUE(hub_test::eventually([&] { return c.log.has("[clutch-arm] \"9\" still armed after 4 retries"); }));
    EXPECT_EQ(c.deletes().size(), 5u);
    // Arming the session again takes it off the list; 404 on release means gone.
    ASSERT_TRUE(c.acquire(false));
    EXPECT_TRUE(c.run(ca::stranded_sessions()).empty());
    c.navigation_of("9", [](const StubService::Request&) { return StubServer::json(404, "", "Not Found"); });
    c.release();
    EXPECT_TRUE(c.run(ca::stranded_sessions()).empty());
}

TEST_F(ClutchArm, TheExitUndoDisarmsArmedAndStrandedSessions) {
    c.sessions({{7, "app.x", {"04A1"}}, {9, "app.x", {"04A1"}}});
    std::atomic<bool> refuse7{true};
    c.navigation_of("7", [&](const StubService::Request& r) {
        if (r.method == "DELETE" && refuse7) return StubServer::json(500, "", "Internal Server Error");
        return StubServer::json(200, R"({"ok":true})");
    });
    ASSERT_TRUE(c.acquire(false));
    c.release();  // 7 stranded
    c.sessions({{9, "app.x", {"04A1"}}});
    ASSERT_TRUE(c.run(ca::record_start()));
    refuse7 = false;
    undo::add_exit_undo("clutch-arm", ca::undo_at_exit);
    c.run(undo::run_exit_undos());
    EXPECT_EQ(ca::HOLDERS.load(), 0u);
    EXPECT_FALSE(ca::PANEL_HELD.load());
    const auto deletes = c.deletes();
    // Refused at the release and again at the next arming; landed at exit.
    EXPECT_EQ(std::count(deletes.begin(), deletes.end(), "DELETE /*torvik/0/config/navigation?session=7"), 3);
    EXPECT_EQ(std::count(deletes.begin(), deletes.end(), "DELETE " + navigation9), 2);
    EXPECT_FALSE(c.log.has("still armed at exit"));
}

TEST_F(ClutchArm, WhatDidNotLandAtExitIsLogged) {
    c.navigation_of("9", [](const StubService::Request& r) {
        if (r.method == "DELETE") return StubServer::Answer{"", true};  // silent
        return StubServer::json(200, R"({"ok":true})");
    });
    ASSERT_TRUE(c.acquire(true));
    undo::set_clock_for_test(nullptr);  // the request's own time-out, 200 ms here
    undo::add_exit_undo("clutch-arm", ca::undo_at_exit);
    c.run(undo::run_exit_undos(200ms));
    EXPECT_TRUE(hub_test::eventually([&] { return c.log.has("[clutch-arm] \"9\" still armed at exit"); }));
}

class GripWatch : public ::testing::Test {
protected:
    hub_test::ClutchStub c;
};

TEST_F(GripWatch, UnderThePanelAFreshPressOfAAsksForASaveOnce) {
    c.live(true);
    c.settings({{"experimentalUiVisible", false}, {"freeformUnlocked", true}});
    ASSERT_TRUE(c.run(ca::record_start()));
    EXPECT_EQ(c.events("clutch-engaged-changed"), (std::vector<bool>{true}));
    // a pressed in the first frame: the clutch was not seen engaged before it.
    for (const auto& f : std::vector<std::vector<std::pair<bool, bool>>>{
             {{true, false}}, {{false, false}}, {{true, false}}, {{true, false}}, {{false, false}}, {{false, true}, {true, false}}})
        ASSERT_TRUE(c.frame(f));
    ASSERT_TRUE(hub_test::eventually([&] { return c.count("clutch-save-requested") >= 2; }));
    // A marker frame: once it is seen, every frame before it was.
    ASSERT_TRUE(c.frame({{false, true}}));
    ASSERT_TRUE(c.frame({{false, false}}));
    ASSERT_TRUE(hub_test::eventually([&] { return !ca::HOLD_DOWN.load() && c.count("clutch-save-requested") == 2; }));
    EXPECT_EQ(c.app().events("clutch-save-requested")[0].payload, Json(nullptr));
    c.run(ca::release_panel());
    EXPECT_EQ(c.events("clutch-engaged-changed"), (std::vector<bool>{true, false}));
}

TEST_F(GripWatch, UnderAKeysFreezeArmingBEngagesAndTheFullBodyNeverAsksForASave) {
    ASSERT_TRUE(c.acquire(false));
    ASSERT_TRUE(c.frame({{false, true}}));
    ASSERT_TRUE(hub_test::eventually([&] { return c.events("clutch-engaged-changed").size() == 1; }));
    ASSERT_TRUE(c.frame({{false, false}}));
    ASSERT_TRUE(hub_test::eventually([&] { return c.events("clutch-engaged-changed").size() == 2; }));
    EXPECT_EQ(c.events("clutch-engaged-changed"), (std::vector<bool>{true, false}));
    c.release();

    ASSERT_TRUE(c.acquire(true));
    for (const auto& f : std::vector<std::vector<std::pair<bool, bool>>>{
             {{false, true}}, {{true, true}}, {{false, true}}, {{true, true}}, {{false, false}}})
        ASSERT_TRUE(c.frame(f));
    ASSERT_TRUE(hub_test::eventually([&] { return c.events("clutch-engaged-changed").size() == 4; }));
    EXPECT_EQ(c.count("clutch-save-requested"), 0u);
    c.release();
}

TEST_F(GripWatch, OneWatchAtATimeAndTheStreamStaysWhileGripBindingsUseIt) {
    const auto ex = c.app().runtime().io().get_executor();
    ca::start_grip_watch(ex);
    ASSERT_TRUE(c.stream(1));
    ca::start_grip_watch(ex);
    ASSERT_TRUE(hub_test::eventually([&] {
        std::lock_guard l(c.cell->mutex);
        return c.cell->manager.grip_stream && c.cell->manager.grip_stream->sender().receivers() == 1;
    })) << "the first watch was aborted";
    {
        std::lock_guard l(c.cell->mutex);
        c.cell->manager.grip_stream_needed = true;
    }
    ca::HOLD_DOWN.store(true);
    ca::stop_grip_watch();
    EXPECT_FALSE(ca::HOLD_DOWN.load());
    {
        std::lock_guard l(c.cell->mutex);
        EXPECT_TRUE(c.cell->manager.grip_stream) << "grip bindings still read it";
        c.cell->manager.grip_stream_needed = false;
    }
    ca::start_grip_watch(ex);
    ASSERT_TRUE(c.stream(1));
    ca::stop_grip_watch();
    std::lock_guard l(c.cell->mutex);
    EXPECT_FALSE(c.cell->manager.grip_stream);
}

}  // namespace clutch_arm_test
