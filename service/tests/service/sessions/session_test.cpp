#include "service/sessions/session.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/events/event_system.hpp"
#include "service/manager/devices_manager.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"

namespace korva::service::sessions {
namespace {

using events::event_stage;

// What the listeners heard, in order, as "start 3", "updated 3 config.mount".
struct recording_listener : session_listener {
    void on_session_start(const std::uint32_t& id) override { add("start " + std::to_string(id)); }
    void on_session_stop(const std::uint32_t& id) override { add("stop " + std::to_string(id)); }
    void on_session_updated(const std::uint32_t& id, const std::string& lane) override {
        add("updated " + std::to_string(id) + " " + lane);
    }
    void add(std::string s) {
        std::lock_guard lock(mutex);
        heard.push_back(std::move(s));
    }
    std::mutex mutex;
    std::vector<std::string> heard;
};

struct seen_event {
    std::string name;
    std::string message;
    event_stage stage;
    std::optional<event_stage> extra_stage;
    std::string envelope;
};

class Session : public ::testing::Test {
protected:
    Session() {
        bus.dispatch_all();  // what earlier tests left
        token = bus.subscribe_any([this](const events::base_event& e) {
            if (!e.name().starts_with("session-")) return;
            seen.push_back({std::string(e.name()), e.get_message(), e.get_stage(),
                            e.get_extra_stage(), e.serialize()});
        });
    }

    std::shared_ptr<session> make(std::uint32_t id) {
        auto s = std::make_shared<session>(id, devices);
        s->add_listener(listener);
        return s;
    }
    std::vector<seen_event> dispatched() {
        seen.clear();
        bus.dispatch_all();
        return seen;
    }

    test::log_capture log;
    test::io_thread io;
    devices_manager devices{io.context()};
    events::event_bus& bus = events::event_bus::instance();
    events::event_dispatcher::event_subscription_token token;
    std::vector<seen_event> seen;
    std::shared_ptr<recording_listener> listener = std::make_shared<recording_listener>();
};

TEST_F(Session, AFreshSessionHoldsItsInitialValues) {
    const auto before = std::chrono::system_clock::now();
    const auto s = make(7);
    EXPECT_EQ(s->id(), 7u);
    EXPECT_EQ(s->get_state(), session::state::init);
    EXPECT_TRUE(s->is_alive());
    const session_info info = s->get_info();
    EXPECT_EQ(info.id, 7u);
    EXPECT_EQ(info.profile, "default");
    EXPECT_FALSE(info.required_version);
    EXPECT_FALSE(info.peer.peer_address);
    EXPECT_FALSE(info.peer.user_agent);
    EXPECT_FALSE(info.peer.origin);
    EXPECT_GE(info.created_at, before);
    EXPECT_EQ(s->get_manager(), nullptr);
    EXPECT_FALSE(s->get_and_reset_config_changed());
    EXPECT_TRUE(s->devices.snapshot()->arms.empty());
    EXPECT_TRUE(s->devices.snapshot()->grips.empty());
    EXPECT_FLOAT_EQ(session::default_force_gate_gain(), 0.3f);
}

TEST_F(Session, TokensFollowOneAnotherAndGenerationsLieInBandsOfTheirOwn) {
    const auto a = make(1);
    const auto b = make(2);
    EXPECT_EQ(b->token(), a->token() + 1);
    EXPECT_NE(a->token(), 0u);
    EXPECT_NE(a->generation() >> 32, b->generation() >> 32);
    EXPECT_EQ(a->generation() & 0xffffffffu, 0u);
    // Bumps stay in the band.
    a->request_full_snapshot();
    EXPECT_EQ(a->generation() & 0xffffffffu, 1u);
}

struct lifecycle_case {
    const char* name;
    std::vector<const char*> calls;  // "start" or "stop", in order
    session::state final_state;
    std::vector<std::string> warnings;
    std::vector<std::string> transitions;  // the DEBUG lines
    std::vector<std::string> heard;
    std::vector<std::string> events;  // names published
};

void PrintTo(const lifecycle_case& c, std::ostream* os) {
    *os << c.name;
}

class SessionLifecycle : public Session, public ::testing::WithParamInterface<lifecycle_case> {};

TEST_P(SessionLifecycle, StartAndStop) {
    const auto& c = GetParam();
    const auto s = make(4);
    for (const char* call : c.calls) std::string_view(call) == "start" ? s->start() : s->stop();
    EXPECT_EQ(s->get_state(), c.final_state);
    std::vector<std::string> warnings, transitions;
    for (const auto& r : log.records()) {
        if (r.severity == core::log::severity::WARNING) warnings.push_back(r.message);
        if (r.severity == core::log::severity::DEBUG && r.message.find(" -> ") != std::string::npos)
            transitions.push_back(r.message);
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(transitions, c.transitions);
    EXPECT_EQ(listener->heard, c.heard);
    std::vector<std::string> names;
    for (const auto& e : dispatched()) {
        names.push_back(e.name);
        EXPECT_EQ(e.stage, event_stage::stable);
        EXPECT_NE(e.envelope.find(R"("data":{"session_id":"4","profile":"default"})"),
                  std::string::npos)
            << e.envelope;
    }
    EXPECT_EQ(names, c.events);
    // The events' own lines, at INFO.
    for (const std::string e : {"session-started", "session-stopped"}) {
        const auto n = static_cast<std::size_t>(std::count(c.events.begin(), c.events.end(), e));
        EXPECT_EQ(log.count("[event:" + e + "] [session #4] " + e.substr(8)), n) << e;
    }
}

const std::string running = "[session #4] already running session, skipped...";
const std::string closing = "[session #4] already closing session, skipped...";
const std::string stopped = "[session #4] already stopped session, skipped...";

INSTANTIATE_TEST_SUITE_P(
    Table, SessionLifecycle,
    ::testing::Values(
        lifecycle_case{"start", {"start"}, session::state::running, {},
                       {"[session #4] init -> running"}, {"start 4"}, {"session-started"}},
        lifecycle_case{"start_twice", {"start", "start"}, session::state::running, {running},
                       {"[session #4] init -> running"}, {"start 4"}, {"session-started"}},
        lifecycle_case{"stop_never_started", {"stop"}, session::state::stopped, {},
                       {"[session #4] init -> closing", "[session #4] closing -> stopped"},
                       {"stop 4"}, {"session-stopped"}},
        lifecycle_case{"stop_twice", {"stop", "stop"}, session::state::stopped, {stopped},
                       {"[session #4] init -> closing", "[session #4] closing -> stopped"},
                       {"stop 4"}, {"session-stopped"}},
        lifecycle_case{"start_stop", {"start", "stop"}, session::state::stopped, {},
                       {"[session #4] init -> running", "[session #4] running -> closing",
                        "[session #4] closing -> stopped"},
                       {"start 4", "stop 4"}, {"session-started", "session-stopped"}},
        lifecycle_case{"restart",
                       {"start", "stop", "start"},
                       session::state::running,
                       {},
                       {"[session #4] init -> running", "[session #4] running -> closing",
                        "[session #4] closing -> stopped", "[session #4] stopped -> running"},
                       {"start 4", "stop 4", "start 4"},
                       {"session-started", "session-stopped", "session-started"}}));

TEST_F(Session, WrongStateCallsWhileClosingOnlyWarn) {
    const auto s = make(4);
    s->set_state(session::state::closing);
    log.clear();
    s->start();
    s->stop();
    EXPECT_EQ(s->get_state(), session::state::closing);
    EXPECT_FALSE(s->is_alive());
    EXPECT_EQ(log.count(closing), 2u);
    EXPECT_TRUE(listener->heard.empty());
    EXPECT_TRUE(dispatched().empty());
}

TEST_F(Session, SetStateToTheSameStateLogsNothing) {
    const auto s = make(4);
    log.clear();
    s->set_state(session::state::init);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(Session, PeerInfoReplacesEachFieldOrClearsIt) {
    const auto s = make(4);
    s->set_peer_info({"127.0.0.1:5000", "agent/1", "http://localhost"});
    s->set_peer_info({"127.0.0.1:6000", std::nullopt, "korva://hub"});
    const auto peer = s->get_info().peer;
    EXPECT_EQ(peer.peer_address, "127.0.0.1:6000");
    EXPECT_FALSE(peer.user_agent);
    EXPECT_EQ(peer.origin, "korva://hub");
}

TEST_F(Session, AListenerGoneIsDroppedWithoutACall) {
    const auto s = make(4);
    auto gone = std::make_shared<recording_listener>();
    s->add_listener(gone);
    gone.reset();
    s->start();
    EXPECT_EQ(listener->heard, std::vector<std::string>{"start 4"});
}

struct announcement_case {
    const char* name;
    session::config_flag flag;
    // name, scope written, stage, extra stage, message
    struct expected {
        std::string scope;
        event_stage stage;
        std::optional<event_stage> extra;
        std::string message;
    };
    std::vector<expected> events;
};

void PrintTo(const announcement_case& c, std::ostream* os) {
    *os << c.name;
}

class SessionAnnouncement : public Session, public ::testing::WithParamInterface<announcement_case> {};

TEST_P(SessionAnnouncement, FlagsTheSessionAndPublishes) {
    const auto& c = GetParam();
    for (const bool locked : {false, true}) {
        const auto s = make(5);
        const auto generation = s->generation();
        listener->heard.clear();
        if (locked) {
            std::lock_guard lock(s->mutex());
            s->flag_config_updated_no_lock(c.flag);
        } else {
            s->flag_config_updated(c.flag);
        }
        EXPECT_EQ(s->generation(), generation + 1);
        EXPECT_EQ(listener->heard, std::vector<std::string>{"updated 5 " + c.flag.lane});
        const auto published = dispatched();
        ASSERT_EQ(published.size(), c.events.size()) << locked;
        for (std::size_t i = 0; i < published.size(); ++i) {
            const auto& e = published[i];
            const auto& want = c.events[i];
            EXPECT_EQ(e.name, "session-updated");
            EXPECT_EQ(e.message, want.message);
            EXPECT_EQ(e.stage, want.stage) << want.message;
            EXPECT_EQ(e.extra_stage, want.extra) << want.message;
            EXPECT_NE(e.envelope.find(R"("data":{"session_id":"5","profile":"default","scope":")" +
                                      want.scope + "\"}"),
                      std::string::npos)
                << e.envelope;
        }
        EXPECT_TRUE(s->get_and_reset_config_changed());
        EXPECT_FALSE(s->get_and_reset_config_changed());
    }
}

using sc = config_scope;
using st = event_stage;

INSTANTIATE_TEST_SUITE_P(
    Lanes, SessionAnnouncement,
    ::testing::Values(
        announcement_case{"empty_lane", {"", sc::session}, {}},
        announcement_case{"mount_session",
                          {"config.mount", sc::session},
                          {{"config.mount", st::stable, {}, "[session #5] 'config.mount' updated"}}},
        // No arm view: no preset turned custom, so no "config.preset".
        announcement_case{
            "mount_device",
            {"config.mount", sc::device},
            {{"config.mount", st::experimental, {}, "[session #5] 'config.mount' updated"}}},
        announcement_case{"body_orientation_session",
                          {"config.body_orientation", sc::session},
                          {{"config.body_orientation", st::preview, {},
                            "[session #5] 'config.body_orientation' updated"},
                           {"body_orientation", st::stable, {},
                            "[session #5] 'body_orientation' updated (deprecated scope, use "
                            "'config.body_orientation')"}}},
        announcement_case{"body_orientation_device",
                          {"config.body_orientation", sc::device},
                          {{"config.body_orientation", st::preview, st::experimental,
                            "[session #5] 'config.body_orientation' updated"},
                           {"body_orientation", st::experimental, {},
                            "[session #5] 'body_orientation' updated (deprecated scope, use "
                            "'config.body_orientation')"}}},
        announcement_case{"preset",
                          {"config.preset", sc::session},
                          {{"config.preset", st::stable, {}, "[session #5] 'config.preset' updated"}}}));

TEST_F(Session, ManyChangesMakeOneFullReply) {
    const auto s = make(6);
    const auto generation = s->generation();
    for (int i = 0; i < 5; ++i) s->flag_config_updated({"navigation", config_scope::session});
    s->request_full_snapshot();
    EXPECT_EQ(s->generation(), generation + 6);
    EXPECT_TRUE(s->get_and_reset_config_changed());
    EXPECT_FALSE(s->get_and_reset_config_changed());
    // A full-snapshot request announces nothing.
    listener->heard.clear();
    s->request_full_snapshot();
    EXPECT_TRUE(listener->heard.empty());
    EXPECT_EQ(dispatched().size(), 5u);
}

}  // namespace
}  // namespace korva::service::sessions
