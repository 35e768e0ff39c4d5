// The position freeze and the force duck against a loopback service: what
// each sends, what it keeps listed, its retries on the paused clock and its
// undo at exit.
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "features/clutch_arm.hpp"
#include "pie/arm_tasks.hpp"
#include "pie/force_duck.hpp"
#include "pie/pie_stub.hpp"
#include "pie/position_freeze.hpp"
#include "support/log_file.hpp"

namespace {

namespace pf = device_manager::pie::position_freeze;
namespace fd = device_manager::pie::force_duck;
namespace undo = device_manager::features::undo;
using hub_test::PieStub;
using hub_test::StubServer;
using hub_test::StubService;
using Json = device_manager::ordered_json;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// The service's answers, changed by the tests as they go.
struct Replies {
    struct Gain {
        int read_status = 200;
        std::string read_body;
        int write_status = 200;
    };
    std::mutex mutex;
    int freeze_status = 200, release_status = 200;
    bool silent = false;
    std::map<std::string, Gain> gains;  // by session id
    std::set<std::string> clutch_refused;  // sessions whose clutch arming fails
};

std::string session_of(const std::string& target) {
    const auto at = target.find("session=");
    return at == std::string::npos ? "" : target.substr(at + 8, target.find('&', at) - at - 8);
}

class ArmHold : public ::testing::Test {
protected:
    ArmHold() {
        device_manager::features::clutch_arm::HOLDERS = 0;
        pie.ws.settings({{"experimentalUiVisible", true}, {"experimentalApiEnabled", true}});
        pie.ws.stub.route("/*torvik/0/config/navigation", [r = replies](const StubService::Request& q) {
            std::lock_guard lock(r->mutex);
            if (r->silent) return StubServer::Answer{"", true};
            if (q.body.find("\"inputs\"") != std::string::npos && r->clutch_refused.contains(session_of(q.target)))
                return StubServer::json(500, "{}", "Status");
            return StubServer::json(q.method == "DELETE" ? r->release_status : r->freeze_status, "{}", "Status");
        });
        pie.ws.stub.route("/*torvik/0/config/filters/force_scale", [r = replies](const StubService::Request& q) {
            std::lock_guard lock(r->mutex);
            const auto& g = r->gains[session_of(q.target)];
            if (q.method == "GET") return StubServer::json(g.read_status, g.read_body, "Status");
            return StubServer::json(g.write_status, "{}", "Status");
        });
    }
    ~ArmHold() override { device_manager::features::clutch_arm::HOLDERS = 0; }

    template <class T>
    T run(device_manager::framework::Task<T> t) {
        return pie.app().run(std::move(t));
    }
    Strings sent(const std::string& prefix) { return pie.ws.sent(prefix); }
    void navigation(int freeze = 200, int release = 200) {
        std::lock_guard lock(replies->mutex);
        replies->freeze_status = freeze;
        replies->release_status = release;
    }
    void force_scale(const std::string& session, int read_status, std::string read_body, int write = 200) {
        std::lock_guard lock(replies->mutex);
        replies->gains[session] = {read_status, std::move(read_body), write};
    }
    // Starts `task` detached; the flag turns true when it has ended.
    std::shared_ptr<std::atomic<bool>> start(device_manager::framework::Task<void> task) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        pie.app().runtime().spawn([](device_manager::framework::Task<void> t,
                                     std::shared_ptr<std::atomic<bool>> d) -> device_manager::framework::Task<void> {
            co_await std::move(t);
            *d = true;
        }(std::move(task), done));
        return done;
    }

    hub_test::LogFile log;
    PieStub pie;
    std::shared_ptr<Replies> replies = std::make_shared<Replies>();
};

class PositionFreeze : public ArmHold {
protected:
    // Session 7 frozen, the menu closed, and a release under way that the service refuses.
    std::shared_ptr<std::atomic<bool>> release_refused_freeze() {
        pie.ws.sessions({{7, "app.x", {}}});
        navigation(200, 500);
        pf::OPEN = true;
        run(pf::freeze());
        pf::OPEN = false;
        return start(pf::release());
    }
};

TEST_F(PositionFreeze, FreezesEachNavigatedSessionOnceAndReleasesIt) {
    pie.ws.sessions({{7, "app.x", {}}, {8, "app.x", {}}, {3, "co.korva.hub::hid", {}}});
    navigation();
    pf::OPEN = true;
    run(pf::freeze());
    run(pf::freeze());
    const std::string body = R"({"clutch":{"components":"position","engaged":true,"force_scale":0.0,"motion_scale":0.0},"mode":"clutch"})";
    EXPECT_EQ(sent("/*torvik"), (Strings{"POST /*torvik/0/config/navigation?session=8 " + body,
                                         "POST /*torvik/0/config/navigation?session=7 " + body}))
        << "newest first";
    EXPECT_EQ(sent("/sessions/7"), (Strings{R"(POST /sessions/7/config/serialization/experimental/enabled {"value":true})"}));
    EXPECT_EQ(pf::frozen(), (Strings{"8", "7"}));
    EXPECT_TRUE(log.has("[pie-freeze] session 7 cursor frozen"));
    pf::OPEN = false;
    EXPECT_EQ(run(pf::release_once()), 0u);
    EXPECT_EQ(sent("/*torvik/0/config/navigation?session=7").back(), "DELETE /*torvik/0/config/navigation?session=7");
    EXPECT_TRUE(pf::frozen().empty());
}

TEST_F(PositionFreeze, GatesSendNothing) {
    pie.ws.sessions({{7, "app.x", {}}});
    navigation();
    pf::OPEN = true;
    struct Case {
        const char* version;
        Json settings;
    };
    const Case cases[] = {
        {"3.5.2", {{"experimentalApiEnabled", true}}},
        {"3.5.9-demofair", {{"experimentalApiEnabled", true}}},
        {"3.5.9", {{"experimentalApiEnabled", false}, {"freeformUnlocked", "true"}}},
    };
    for (const auto& c : cases) {
        pie.version(c.version);
        pie.ws.settings(c.settings);
        run(pf::freeze());
    }
    EXPECT_EQ(log.count("[pie-freeze] not freezing: needs a 3.5.3+ service and the experimental API (or Zuvarave)"), 3u);
    pie.ws.settings({{"freeformUnlocked", true}});
    pf::OPEN = false;
    run(pf::freeze());
    EXPECT_TRUE(sent("/*torvik").empty()) << "closed before the lock: nothing sent";
    EXPECT_TRUE(sent("/sessions/").empty());
}

TEST_F(PositionFreeze, ArmedClutchKeepsTheNavigation) {
    pie.ws.sessions({{7, "app.x", {}}});
    navigation();
    pf::OPEN = true;
    device_manager::features::clutch_arm::HOLDERS = 1;
    run(pf::freeze());
    EXPECT_TRUE(log.has("[pie-freeze] clutch already armed by a shortcut; not freezing"));
    EXPECT_TRUE(sent("/*torvik").empty());
}

// The pie froze 7 and 8, then the clutch was armed by a shortcut: it took 7
// and failed on 8. Each session is released once, 7 by the clutch, 8 by the
// pie, whichever ends first.
TEST_F(PositionFreeze, WhatTheClutchDidNotArmIsReleasedOnCloseAndAtExit) {
    namespace clutch = device_manager::features::clutch_arm;
    const auto budget = [] { return undo::ExitBudget(undo::clock(), undo::clock()->now() + 2s); };
    struct Case {
        const char* name;
        std::function<void()> end;
        Strings deletes;
    };
    const Case cases[] = {
        {"the pie closes, then the clutch is let go",
         [&] {
             EXPECT_EQ(run(pf::release_once()), 0u);
             run(clutch::release());
         },
         {"8", "7"}},
        {"exit, the pie's undo first",
         [&] {
             run(pf::release_on_exit(budget()));
             run(clutch::undo_at_exit(budget()));
         },
         {"8", "7"}},
        {"exit, the clutch's undo first",
         [&] {
             run(clutch::undo_at_exit(budget()));
             run(pf::release_on_exit(budget()));
         },
         {"7", "8"}},
    };
    pie.ws.sessions({{7, "app.x", {}}, {8, "app.x", {}}});
    navigation();
    {
        std::lock_guard lock(replies->mutex);
        replies->clutch_refused = {"8"};
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pf::reset_for_test();
        clutch::reset_for_test();
        pf::OPEN = true;
        run(pf::freeze());
        ASSERT_EQ(pf::frozen(), (Strings{"8", "7"}));
        ASSERT_TRUE(run(clutch::acquire_from(false, false)));
        ASSERT_EQ(clutch::HOLDERS.load(), 1u);
        const auto before = sent("/*torvik").size();
        pf::OPEN = false;
        c.end();
        Strings deletes;
        const auto all = sent("/*torvik");
        for (auto i = before; i < all.size(); ++i)
            if (all[i].starts_with("DELETE ")) deletes.push_back(session_of(all[i]));
        EXPECT_EQ(deletes, c.deletes);
        EXPECT_TRUE(pf::frozen().empty());
    }
    EXPECT_EQ(log.count(R"([pie-freeze] clutch armed; leaving ["7"] to its hold)"), 3u) << log.text();
    clutch::reset_for_test();
}

TEST_F(PositionFreeze, ReleaseOutcomesPerStatus) {
    pie.ws.sessions({{7, "app.x", {}}, {8, "app.x", {}}, {9, "app.x", {}}});
    navigation(500, 200);
    pf::OPEN = true;
    run(pf::freeze());
    EXPECT_TRUE(log.has("[pie-freeze] session 9 not frozen (HTTP 500 Status): {}"));
    EXPECT_TRUE(pf::frozen().empty()) << "a refused freeze is not remembered";
    navigation(200, 500);
    run(pf::freeze());
    EXPECT_EQ(pf::frozen(), (Strings{"9", "8", "7"}));
    pf::OPEN = false;
    EXPECT_EQ(run(pf::release_once()), 3u);
    EXPECT_TRUE(log.has("[pie-freeze] session 8 release rejected (HTTP 500 Status)"));
    navigation(200, 404);
    EXPECT_EQ(run(pf::release_once()), 0u);
    EXPECT_TRUE(log.has("[pie-freeze] session 7 gone; nothing to release"));
    EXPECT_TRUE(pf::frozen().empty());
}

TEST_F(PositionFreeze, RefusedReleaseIsRetriedOnTheScheduleThenReported) {
    const auto done = release_refused_freeze();
    for (const auto pause : undo::retry_pauses) {
        ASSERT_TRUE(pie.clock->wait_for_pauses(pause));
        pie.clock->advance(pause);
    }
    ASSERT_TRUE(hub_test::eventually([&] { return done->load(); }));
    EXPECT_EQ(sent("/*torvik").size(), 1u + 5u) << "the first attempt and four retries";
    EXPECT_TRUE(log.has(R"([pie-freeze] ["7"] still clutched after 4 retries; reopening Quick Actions retries the release)"));
    EXPECT_EQ(pf::frozen(), (Strings{"7"}));
}

TEST_F(PositionFreeze, ReopeningStopsTheRetriesAndSkipsTheListedSession) {
    const auto done = release_refused_freeze();
    ASSERT_TRUE(pie.clock->wait_for_pauses(undo::retry_pauses[0]));
    pf::OPEN = true;
    run(pf::freeze());
    pie.clock->advance(undo::retry_pauses[0]);
    ASSERT_TRUE(hub_test::eventually([&] { return done->load(); }));
    EXPECT_EQ(sent("/*torvik"), (Strings{
        R"(POST /*torvik/0/config/navigation?session=7 {"clutch":{"components":"position","engaged":true,"force_scale":0.0,"motion_scale":0.0},"mode":"clutch"})",
        "DELETE /*torvik/0/config/navigation?session=7"}));
    EXPECT_FALSE(log.has("still clutched"));
}

TEST_F(PositionFreeze, ExitReleaseAgainstASilentServiceEndsAtTheBound) {
    pie.ws.sessions({{7, "app.x", {}}});
    navigation();
    pf::OPEN = true;
    run(pf::freeze());
    {
        std::lock_guard lock(replies->mutex);
        replies->silent = true;
    }
    undo::set_clock_for_test(nullptr);
    run(pf::release_on_exit(undo::ExitBudget(undo::clock(), undo::clock()->now() + 200ms)));
    EXPECT_TRUE(log.has("[pie-freeze] exit release timed out after 2s"));
    EXPECT_FALSE(pf::OPEN.load());
}

TEST_F(PositionFreeze, NoAddressedSessionSendsNothing) {
    pie.ws.sessions({{3, "co.korva.hub::hid", {}}});
    navigation();
    pf::OPEN = true;
    run(pf::freeze());
    EXPECT_TRUE(sent("/*torvik").empty());
    EXPECT_TRUE(pf::frozen().empty());
}

// ---- force duck -------------------------------------------------------------------

class ForceDuck : public ArmHold {};

TEST_F(ForceDuck, GainReadsOnlyANumberOfASuccess) {
    const std::tuple<unsigned, const char*, std::optional<double>> cases[] = {
        {200, R"({"data":{"gain":0.6}})", 0.6},
        {200, R"({"data":{"gain":1}})", 1.0},
        {200, R"({"data":{"gain":-1}})", -1.0},
        {200, R"({"data":{"gain":"0.5"}})", std::nullopt},
        {200, R"({"data":{}})", std::nullopt},
        {200, "not json", std::nullopt},
        {404, R"({"data":{"gain":0.6}})", std::nullopt},
        {404, "force_scale is a preview feature", std::nullopt},
    };
    for (const auto& [status, body, want] : cases) EXPECT_EQ(fd::gain_of_reply(status, body), want) << body;
}

TEST_F(ForceDuck, DucksApplicationsAndRestoresTheirGains) {
    pie.ws.sessions({{7, "app.x", {}}, {5, "co.korva.hub::demo-gel", {}}, {3, "co.korva.hub::hid", {}}});
    force_scale("7", 200, R"({"data":{"gain":0.6}})");
    force_scale("5", 404, "{}");
    fd::PIE_OPEN = true;
    run(fd::duck());
    run(fd::duck());
    EXPECT_EQ(sent("/*torvik"), (Strings{
        "GET /*torvik/0/config/filters/force_scale?session=7",
        R"(POST /*torvik/0/config/filters/force_scale?session=7 {"gain":0.0})",
        "GET /*torvik/0/config/filters/force_scale?session=5",
        R"(POST /*torvik/0/config/filters/force_scale?session=5 {"gain":0.0})"}))
        << "the second duck skips the ducked sessions; the hub's own is left alone";
    EXPECT_TRUE(log.has("[pie-duck] session 7 force scale → 0"));
    fd::PIE_OPEN = false;
    run(fd::restore());
    const auto out = sent("/*torvik");
    EXPECT_EQ(Strings(out.begin() + 4, out.end()), (Strings{
        R"(POST /*torvik/0/config/filters/force_scale?session=7 {"gain":0.6})",
        "DELETE /*torvik/0/config/filters/force_scale?session=5"}));
    EXPECT_TRUE(log.has("[pie-duck] session 7 force scale restored"));
    EXPECT_TRUE(fd::ducked().empty());
}

TEST_F(ForceDuck, OldServicesAndNoApplicationSendNothing) {
    pie.ws.sessions({{3, "co.korva.hub::hid", {}}});
    fd::PIE_OPEN = true;
    run(fd::duck());
    pie.ws.sessions({{7, "app.x", {}}});
    pie.version("3.5.2");
    run(fd::duck());
    EXPECT_TRUE(sent("/*torvik").empty());
    EXPECT_FALSE(log.has("[pie-duck]"));
}

TEST_F(ForceDuck, FailedRestoreStaysListedAndIsRetriedUntilItLands) {
    pie.ws.sessions({{7, "app.x", {}}, {8, "app.x", {}}});
    force_scale("7", 200, R"({"data":{"gain":0.6}})");
    force_scale("8", 200, R"({"data":{"gain":0.3}})");
    fd::PIE_OPEN = true;
    run(fd::duck());
    force_scale("7", 200, "{}", 500);
    force_scale("8", 200, "{}", 404);
    fd::PIE_OPEN = false;
    const auto done = start(fd::restore());
    ASSERT_TRUE(pie.clock->wait_for_pauses(undo::retry_pauses[0]));
    EXPECT_EQ(fd::ducked(), (std::vector<fd::Ducked>{{"7", 0.6}})) << "404: the session has gone";
    force_scale("7", 200, "{}", 200);
    pie.clock->advance(undo::retry_pauses[0]);
    ASSERT_TRUE(hub_test::eventually([&] { return done->load(); }));
    EXPECT_TRUE(fd::ducked().empty());
    EXPECT_EQ(sent("/*torvik/0/config/filters/force_scale?session=7").back(),
              R"(POST /*torvik/0/config/filters/force_scale?session=7 {"gain":0.6})");
}

TEST_F(ForceDuck, ExitRestoresEveryDuckedSessionAndReportsWhatDidNotLand) {
    pie.ws.sessions({{7, "app.x", {}}, {8, "app.x", {}}});
    force_scale("7", 200, R"({"data":{"gain":0.6}})");
    force_scale("8", 200, R"({"data":{"gain":0.3}})");
    fd::PIE_OPEN = true;
    run(fd::duck());
    force_scale("8", 200, "{}", 500);
    run(fd::restore_on_exit(undo::ExitBudget(pie.clock, pie.clock->now() + 2s)));
    EXPECT_FALSE(fd::PIE_OPEN.load());
    EXPECT_TRUE(log.has("[pie-duck] session 7 force scale restored"));
    EXPECT_TRUE(log.has(R"([pie-duck] ["8"] still ducked at exit)"));
}

TEST_F(ForceDuck, ShowAndCloseStormLeavesNothingHeld) {
    pie.ws.sessions({{7, "app.x", {}}, {8, "app.x", {}}});
    force_scale("7", 200, R"({"data":{"gain":0.6}})");
    force_scale("8", 404, "no");
    std::vector<std::shared_ptr<std::atomic<bool>>> tasks;
    for (int i = 0; i < 100; ++i) {
        // As the window's show and close start them: detached, in any order.
        fd::PIE_OPEN = true;
        tasks.push_back(start(fd::duck()));
        pf::OPEN = i % 3 == 0;
        tasks.push_back(start(pf::OPEN ? pf::freeze() : pf::release()));
        fd::PIE_OPEN = false;
        tasks.push_back(start(fd::restore()));
        pf::OPEN = false;
        tasks.push_back(start(pf::release()));
    }
    ASSERT_TRUE(hub_test::eventually([&] {
        return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t->load(); });
    }));
    EXPECT_TRUE(fd::ducked().empty());
    EXPECT_TRUE(pf::frozen().empty());
    for (const auto* s : {"7", "8"}) {
        const auto out = sent(std::string("/*torvik/0/config/filters/force_scale?session=") + s);
        const auto ducks = std::count_if(out.begin(), out.end(), [](const std::string& l) { return l.ends_with(R"({"gain":0.0})"); });
        const auto back = std::count_if(out.begin(), out.end(), [](const std::string& l) {
            return l.ends_with(R"({"gain":0.6})") || l.starts_with("DELETE");
        });
        EXPECT_EQ(ducks, back) << "session " << s << ": every duck undone";
    }
    const auto nav = sent("/*torvik/0/config/navigation");
    const auto freezes = std::count_if(nav.begin(), nav.end(), [](const std::string& l) { return l.starts_with("POST"); });
    const auto releases = std::count_if(nav.begin(), nav.end(), [](const std::string& l) { return l.starts_with("DELETE"); });
    EXPECT_EQ(freezes, releases);
}

}  // namespace
