// The summon drain on an injected clock, and the session-change task
// against a loopback stand-in of the service's session list: opening and
// closing the Zuvarave gate, the latch, the announcements, failed fetches,
// and changes delivered together.
#include <atomic>
#include <condition_variable>

#include <gtest/gtest.h>

#include "support/log_file.hpp"
#include "support/stub_service.hpp"
#include "triggers/trigger_rig.hpp"

namespace trigger_sessions_test {

using namespace trigger_rig;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* zuvarave = "com.geomagic.freeform";

// ---- the drain ----------------------------------------------------------------

// A clock the test moves; it counts how often the drain read it, once per summon taken.
struct TestClock {
    std::atomic<std::int64_t> ms{0};
    std::atomic<int> reads{0};
    Clock::time_point operator()() {
        ++reads;
        return Clock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(ms.load());
    }
};

tr::Summon summon_of(std::vector<std::string> roots) {
    tr::Summon s;
    for (auto& r : roots) s.roots.push_back({std::move(r), {}});
    return s;
}

struct DrainCase {
    const char* name;
    std::vector<std::pair<std::vector<std::string>, std::int64_t>> summons;  // roots, at ms
    Texts shown;
};

TEST(SummonDrain, DropsTheSameRootsWithin400MsOfTheLastShown) {
    const std::vector<DrainCase> cases{
        {"300 ms apart", {{{"a"}, 0}, {{"a"}, 300}}, {"a"}},
        {"400 ms apart", {{{"a"}, 0}, {{"a"}, 400}}, {"a", "a"}},
        {"different roots never", {{{"a"}, 0}, {{"b"}, 10}, {{"a", "b"}, 20}, {{"b", "a"}, 30}}, {"a", "b", "a+b", "b+a"}},
        {"the window starts at the shown one", {{{"a"}, 0}, {{"a"}, 250}, {{"a"}, 500}}, {"a", "a"}},
        {"no roots share the empty key", {{{}, 0}, {{}, 399}, {{}, 800}}, {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub_test::FakeApp app;
        auto clock = std::make_shared<TestClock>();
        std::mutex mutex;
        Texts shown;
        auto queue = std::make_shared<tr::SummonQueue>();
        app.runtime().spawn(tr::drain_summons(
            app, queue, [clock] { return (*clock)(); },
            [&](tr::Summon s, dm::framework::AppHandle&) -> dm::framework::Task<void> {
                std::lock_guard l(mutex);
                shown.push_back(tr::Summon::debounce_key(s));
                co_return;
            }));
        int sent = 0;
        for (const auto& [roots, at] : c.summons) {
            clock->ms = at;
            queue->send(summon_of(roots));
            ++sent;
            ASSERT_TRUE(hub_test::eventually([&] { return clock->reads.load() == sent; })) << "the drain took summon " << sent;
        }
        // Shown before the clock is read for the next one: the last show is in too.
        queue->send(summon_of({"end"}));
        ASSERT_TRUE(hub_test::eventually([&] {
            std::lock_guard l(mutex);
            return !shown.empty() && shown.back() == "end";
        }));
        queue->close();
        std::lock_guard l(mutex);
        shown.pop_back();
        EXPECT_EQ(shown, c.shown);
    }
}

// ---- session changes ----------------------------------------------------------------

class SessionChange : public ::testing::Test {
protected:
    SessionChange() {
        stub.route("/sessions", [this](const hub_test::StubService::Request&) { return answer(); });
        rig.write_shortcuts(sc::default_shortcuts_config().shortcuts);
        rig.write_pie({});
    }

    hub_test::StubServer::Answer answer() {
        std::unique_lock l(mutex);
        if (failing) return hub_test::StubServer::json(500, R"({"ok":false})", "Internal Server Error");
        Json list = Json::array();
        for (const auto& [id, profile] : sessions)
            list.push_back({{"session_id", std::stoi(id)}, {"config", {{"profile", {{"name", profile}}}}}});
        // A held answer is the list as it was when the request came.
        if (hold_next) {
            hold_next = false;
            held = true;
            changed.notify_all();
            changed.wait_for(l, 20s, [&] { return !held; });
        }
        return hub_test::StubServer::json(200, Json{{"data", {{"sessions", list}}}}.dump());
    }
    void serve(std::vector<std::pair<std::string, std::string>> list) {
        std::lock_guard l(mutex);
        sessions = std::move(list);
        failing = false;
    }
    void fail() {
        std::lock_guard l(mutex);
        failing = true;
    }

    std::shared_ptr<tr::TriggerManagerCell> install(Flags f) {
        auto c = rig.cell(f);
        Rig::reload(*c);
        EXPECT_TRUE(tr::install_trigger_manager(c));
        return c;
    }
    void run(std::optional<tr::StartedSession> s) { rig.app.runtime().block_on(tr::session_change_task(rig.app, std::move(s))); }
    Texts event_names() {
        Texts out;
        const auto all = rig.app.all_events();
        for (auto i = mark; i < all.size(); ++i) out.push_back(all[i].event);
        return out;
    }
    Json setting(const char* key) {
        auto store = rig.app.stores().load("settings.json");
        return (*store)->get(key).value_or(Json("absent"));
    }
    Texts statuses() { return texts(tr::current_statuses()); }

    hub_test::LogFile log;
    Rig rig;
    hub_test::StubService stub;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> sessions;
    bool failing = false;
    bool hold_next = false;
    bool held = false;
    std::size_t mark = 0;  // events before it are not this step's
};

TEST_F(SessionChange, AFirstZuvaraveSessionOpensTheGateLatchesAndAnnouncesItself) {
    install({});
    serve({{"12", zuvarave}, {"3", "co.korva.hub::pie-grip-stream"}});
    run(tr::StartedSession{"12", zuvarave});
    EXPECT_EQ(log.count("[triggers] freeform session started - opening gated bindings"), 1u) << log.text();
    EXPECT_EQ(event_names(), (Texts{"triggers-status-changed", "freeform-unlocked", "triggers-status-changed",
                                    "freeform-session-started"}));
    EXPECT_EQ(rig.app.events("freeform-session-started").at(0).payload, (Json{{"session_id", "12"}, {"profile", zuvarave}}));
    EXPECT_EQ(setting("freeformUnlocked"), true);
    EXPECT_TRUE(tr::freeform_session_live());
    EXPECT_EQ(statuses(), (Texts{"default-clutch shortcuts active", "default-recenter shortcuts active"}));
    EXPECT_EQ(rig.app.events("triggers-status-changed").back().payload, tr::to_value(tr::current_statuses()));
}

TEST_F(SessionChange, AStoredLatchIsNeverOverwritten) {
    for (const auto& stored : {Json(false), Json(1), Json(nullptr), Json("true")}) {
        SCOPED_TRACE(stored.dump());
        rig.set_setting("freeformUnlocked", stored);
        tr::reset_trigger_manager_for_test();
        mark = rig.app.all_events().size();
        install({});
        serve({{"12", zuvarave}});
        run(tr::StartedSession{"12", zuvarave});
        EXPECT_EQ(event_names(), (Texts{"triggers-status-changed", "freeform-session-started"}));
        EXPECT_EQ(setting("freeformUnlocked"), stored);
        EXPECT_FALSE(tr::trigger_manager()->manager.freeform_unlocked);
    }
}

TEST_F(SessionChange, ALatchThatCannotBeSavedIsNotTakenAsSet) {
    install({});
    rig.set_setting("notifications", true);
    // The file's place taken by a directory: the store's save cannot replace it.
    std::filesystem::remove(rig.app.data() / "settings.json");
    std::filesystem::create_directories(rig.app.data() / "settings.json" / "in-the-way");
    serve({{"12", zuvarave}});
    run(tr::StartedSession{"12", zuvarave});
    EXPECT_TRUE(log.has("[triggers] freeformUnlocked latch: save failed: ")) << log.text();
    EXPECT_EQ(event_names(), (Texts{"triggers-status-changed", "freeform-session-started"}));
    EXPECT_EQ(setting("freeformUnlocked"), "absent");
    EXPECT_FALSE(tr::trigger_manager()->manager.freeform_unlocked);
}

TEST_F(SessionChange, WhatEachChangeAnnounces) {
    struct Step {
        const char* name;
        bool live_before;
        std::vector<std::pair<std::string, std::string>> listed;
        std::optional<tr::StartedSession> reported;
        Texts events;
        bool live_after;
    };
    const std::vector<Step> steps{
        {"a second Zuvarave session only announces itself", true, {{"14", zuvarave}, {"12", zuvarave}},
         tr::StartedSession{"14", zuvarave}, {"freeform-session-started"}, true},
        {"another application's session emits nothing", false, {{"5", "com.example.app"}},
         tr::StartedSession{"5", "com.example.app"}, {}, false},
        {"a stop with Zuvarave still live emits nothing", true, {{"12", zuvarave}}, std::nullopt, {}, true},
        {"without a reported one the newest Zuvarave session is announced", false,
         {{"9", "com.example.app"}, {"8", zuvarave + std::string(":2026.1")}, {"7", zuvarave}}, std::nullopt,
         {"triggers-status-changed", "freeform-session-started"}, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        tr::reset_trigger_manager_for_test();
        rig.set_setting("freeformUnlocked", false);
        mark = rig.app.all_events().size();
        install({false, false, s.live_before});
        serve(s.listed);
        run(s.reported);
        EXPECT_EQ(event_names(), s.events);
        EXPECT_EQ(tr::freeform_session_live(), s.live_after);
    }
    EXPECT_EQ(rig.app.events("freeform-session-started").back().payload,
              (Json{{"session_id", "8"}, {"profile", zuvarave + std::string(":2026.1")}}));
}

TEST_F(SessionChange, TheLastZuvaraveSessionEndingClosesTheGateAndReleasesThePanel) {
    namespace ca = dm::features::clutch_arm;
    install({false, false, true});
    ca::PANEL_HELD = true;
    serve({{"3", "com.example.app"}});
    run(std::nullopt);
    EXPECT_EQ(log.count("[triggers] freeform session ended - closing gated bindings"), 1u) << log.text();
    EXPECT_EQ(event_names(), Texts{"triggers-status-changed"});
    EXPECT_EQ(statuses(), (Texts{"default-clutch shortcuts gated", "default-recenter shortcuts active"}));
    EXPECT_TRUE(hub_test::eventually([] { return !ca::PANEL_HELD.load(); })) << "the panel was released";
}

TEST_F(SessionChange, AFailedFetchChangesNothing) {
    namespace ca = dm::features::clutch_arm;
    install({false, false, true});
    const auto before = statuses();
    ca::PANEL_HELD = true;
    fail();
    run(std::nullopt);
    stub.rig.manager().config.http_port = hub_test::closed_port();
    run(std::nullopt);
    EXPECT_EQ(event_names(), Texts{});
    EXPECT_TRUE(tr::freeform_session_live());
    EXPECT_EQ(statuses(), before);
    EXPECT_TRUE(ca::PANEL_HELD.load()) << "a recording armed for the session stays armed";
}

TEST_F(SessionChange, WhichProfilesAreZuvarave) {
    struct P {
        std::string profile;
        bool zuvarave;
    };
    const std::vector<P> profiles{{zuvarave, true},
                                  {std::string(zuvarave) + ":2026.1", true},
                                  {std::string(zuvarave) + ":2027", true},
                                  {std::string(zuvarave) + ":2025.9", false},
                                  {std::string(zuvarave) + ":2026", false},
                                  {std::string(zuvarave) + ":", false},
                                  {std::string(zuvarave) + ":abc", false},
                                  {"COM.GEOMAGIC.FREEFORM", false},
                                  {std::string(zuvarave) + "x", false}};
    for (const auto& p : profiles) {
        SCOPED_TRACE(p.profile);
        tr::reset_trigger_manager_for_test();
        install({});
        serve({{"1", p.profile}});
        run(std::nullopt);
        EXPECT_EQ(tr::freeform_session_live(), p.zuvarave);
    }
}

TEST_F(SessionChange, OneZuvaraveSessionAmongTenThousand) {
    install({});
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 10000; i > 0; --i) many.emplace_back(std::to_string(i), i == 17 ? zuvarave : "com.example.app");
    serve(many);
    run(std::nullopt);
    EXPECT_TRUE(tr::freeform_session_live());
    EXPECT_EQ(rig.app.events("freeform-session-started").at(0).payload, (Json{{"session_id", "17"}, {"profile", zuvarave}}));
}

TEST_F(SessionChange, AStartAndAStopDeliveredTogetherLeaveTheGateMatchingTheService) {
    install({});
    serve({{"12", zuvarave}});
    {
        std::lock_guard l(mutex);
        hold_next = true;
    }
    tr::on_session_change(rig.app, tr::StartedSession{"12", zuvarave});
    {
        std::unique_lock l(mutex);
        ASSERT_TRUE(changed.wait_for(l, 30s, [&] { return held; })) << "the start's fetch arrived";
    }
    // The session is gone before the start's answer is out.
    tr::on_session_change(rig.app, std::nullopt);
    {
        std::lock_guard l(mutex);
        sessions.clear();
        held = false;
    }
    changed.notify_all();
    ASSERT_TRUE(hub_test::eventually([&] { return log.has("[triggers] freeform session ended - closing gated bindings"); }))
        << log.text();
    EXPECT_FALSE(tr::freeform_session_live());
    EXPECT_LT(log.text().find("started - opening"), log.text().find("ended - closing"));
}

TEST_F(SessionChange, ABurstOfChangesIsTakenInOrder) {
    install({});
    serve({{"12", zuvarave}});
    for (int i = 0; i < 100; ++i)
        tr::on_session_change(rig.app, i % 2 ? std::nullopt : std::optional<tr::StartedSession>(tr::StartedSession{"12", zuvarave}));
    ASSERT_TRUE(hub_test::eventually(
        [&] { return stub.targets().size() == 100 && rig.app.events("freeform-session-started").size() == 50; }));
    EXPECT_EQ(rig.app.events("triggers-status-changed").size(), 2u);
    EXPECT_EQ(rig.app.events("freeform-unlocked").size(), 1u);
    EXPECT_TRUE(tr::freeform_session_live());
    EXPECT_EQ(stub.targets().size(), 100u);
}

TEST_F(SessionChange, AZuvaraveSessionLiveAtStartUpIsOpenedAndAnnounced) {
    serve({{"12", zuvarave}});
    auto services = tr::default_trigger_services();
    services.sources = rig.recorder.sources();
    services.start_grip_stream = idle_stream;
    std::atomic<int> shown{0};
    services.show = [&](tr::Summon, dm::framework::AppHandle&) -> dm::framework::Task<void> {
        ++shown;
        co_return;
    };
    tr::set_trigger_services_for_test(services);
    tr::init_trigger_manager(rig.app);
    ASSERT_TRUE(hub_test::eventually([&] { return rig.app.events("freeform-session-started").size() == 1; }));
    EXPECT_EQ(rig.app.events("freeform-session-started").at(0).payload, (Json{{"session_id", "12"}, {"profile", zuvarave}}));
    EXPECT_EQ(statuses(), (Texts{"default-clutch shortcuts active", "default-recenter shortcuts active"}));

    const auto first = tr::trigger_manager();
    tr::init_trigger_manager(rig.app);
    EXPECT_TRUE(log.has("[triggers] trigger manager already initialized"));
    EXPECT_EQ(tr::trigger_manager(), first);
    first->manager.summon_tx->send(summon_of({"quick-actions"}));
    EXPECT_TRUE(hub_test::eventually([&] { return shown.load() == 1; })) << "the first drain still runs";
}

}  // namespace trigger_sessions_test
