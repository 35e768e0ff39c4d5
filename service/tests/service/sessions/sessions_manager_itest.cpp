// One in-process manager fed through its three callbacks by channels that
// keep what is sent to them, on the gates' test clock.
#include "service/sessions/sessions_manager.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "net/websocket.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "support/event_log.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"

namespace korva::service::sessions {
namespace {

std::atomic<std::uint64_t> g_now_ms{0};
std::uint64_t test_now() noexcept { return g_now_ms.load(); }

class recording_channel : public net::ws_channel {
public:
    recording_channel() : ws_channel(net::next_channel_id(), "127.0.0.1:40000") {}

    bool send(std::string_view text) override {
        std::lock_guard lock(_mutex);
        if (fail_next_send) {
            fail_next_send = false;
            throw std::runtime_error("writer failed");
        }
        _sent.emplace_back(text);
        return true;
    }
    bool close(std::uint16_t code, std::string_view reason) override {
        std::lock_guard lock(_mutex);
        close_code = code;
        close_reason = reason;
        _open = false;
        return true;
    }
    bool is_open() const noexcept override { return _open; }

    std::vector<std::string> sent() const {
        std::lock_guard lock(_mutex);
        return _sent;
    }

    bool fail_next_send = false;
    std::uint16_t close_code = 0;
    std::string close_reason;

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _sent;
    std::atomic<bool> _open{true};
};

class recording_listener : public session_listener {
public:
    explicit recording_listener(test::event_log& log) : _log(log) {}
    void on_session_start(const std::uint32_t& id) override { _log.add("start " + std::to_string(id)); }
    void on_session_stop(const std::uint32_t& id) override { _log.add("stop " + std::to_string(id)); }
    void on_session_updated(const std::uint32_t& id, const std::string& lane) override {
        _log.add("updated " + std::to_string(id) + " " + lane);
    }
    void on_session_closed(const std::uint32_t& id) override { _log.add("closed " + std::to_string(id)); }

private:
    test::event_log& _log;
};

class SessionsManager : public ::testing::Test {
protected:
    SessionsManager() {
        main_loop::get_instance();
        g_now_ms = 100'000;
        events::set_gate_clock(&test_now);
        manager = std::make_unique<sessions_manager>(serialization::version::v3_1, context, devices);
    }
    ~SessionsManager() override {
        for (const auto& c : open) manager->on_client_disconnect(c);
        // A tick that took the callback list before the manager left it may
        // still be running.
        main_loop::get_instance()->quiesce();
        manager.reset();
        main_loop::get_instance()->resume();
        events::set_gate_clock(nullptr);
    }

    std::shared_ptr<recording_channel> connect(
        std::vector<std::pair<std::string, std::string>> params = {}) {
        auto channel = std::make_shared<recording_channel>();
        net::http_request upgrade;
        upgrade.method = "GET";
        upgrade.path = "/";
        upgrade.params = std::move(params);
        manager->on_client_connect(channel, upgrade);
        open.push_back(channel);
        return channel;
    }
    void disconnect(const std::shared_ptr<recording_channel>& channel) {
        manager->on_client_disconnect(channel);
        std::erase(open, channel);
    }
    std::string id_of(const std::shared_ptr<recording_channel>& c) { return std::to_string(c->id()); }
    // Records of that severity whose whole message is `text`.
    std::size_t records(core::log::severity severity, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& r : log.records()) n += r.severity == severity && r.message == text;
        return n;
    }

    static std::uint64_t wake_ups() {
        const auto w = main_loop::get_instance()->wake_ups();
        return w.dispatched + w.absorbed + w.dropped;
    }

    test::log_capture log;
    boost::asio::io_context io;
    service_context context;
    devices_manager devices{io};
    std::unique_ptr<sessions_manager> manager;
    std::vector<std::shared_ptr<recording_channel>> open;
};

// An arm control command aimed at another session, or one of the sender's
// own with a probe next to it: both are dropped whole.
std::string cross_force(const std::string& target) {
    return R"({"session_id": )" + target +
           R"(, "torvik3": [{"device_id": "A", "commands": {"set_cursor_force": {"vector": {"x": 1}}}}]})";
}
std::string cross_gate(const std::string& target) {
    return R"({"session_id": )" + target +
           R"(, "torvik3": [{"device_id": "A", "configure": {"force_gate": {"gain": 0.5}}}]})";
}
const std::string k_force_with_probe =
    R"({"torvik3": [{"device_id": "A", "commands": {"set_cursor_force": {"vector": {"x": 1}}, "probe_position": {}}}]})";

TEST_F(SessionsManager, DropsAreReportedOnceForAFullWindowWhenTheNextDropComesAfterIt) {
    struct row {
        const char* command;
        int messages;  // in the first window
        const char* warning;  // empty: none
        const char* event;
        bool gate_only = false;  // a force-gate write for a client of another profile
    };
    const char* cross_warning =
        "300 cross-session command(s) dropped in 1000ms: control commands are not allowed in "
        "cross-session mode";
    const char* cross_event =
        "300 cross-session commands dropped in 1000ms — control commands are not allowed in "
        "cross-session mode";
    const row rows[] = {
        // Taken out before the one-shot half would have applied it.
        {"cross-control", 300, cross_warning, cross_event, true},
        {"cross-control", 300,
         "300 cross-session command(s) dropped in 1000ms: control commands are not allowed in "
         "cross-session mode",
         "300 cross-session commands dropped in 1000ms — control commands are not allowed in "
         "cross-session mode"},
        {"cross-control", 299, "", ""},
        {"probe", 300,
         "300 probe(s) dropped in 1000ms: probes are ignored while control commands are active",
         "300 probe commands dropped in 1000ms — probes are ignored while control commands are "
         "active"},
        {"probe", 299, "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.command) + " x" + std::to_string(r.messages) +
                     (r.gate_only ? " gate" : ""));
        const auto target = r.gate_only ? connect({{"preview", "true"}, {"profile", "co.other"}})
                                        : connect();
        const auto sender = connect();
        const bool probe = std::string(r.command) == "probe";
        const auto text = probe         ? k_force_with_probe
                          : r.gate_only ? cross_gate(id_of(target))
                                        : cross_force(id_of(target));
        log.clear();
        const auto start = g_now_ms.load();
        for (int i = 0; i < r.messages; ++i) {
            // The last one still falls inside the window.
            g_now_ms = start + static_cast<std::uint64_t>(i) * 999 / (r.messages - 1);
            manager->on_message_received(sender, text);
        }
        // Only the manager's texts: the main loop reports its own dropped wake-ups.
        EXPECT_EQ(log.count(" dropped in 1000ms"), 0u);
        g_now_ms = start + 1000;
        manager->on_message_received(sender, text);

        EXPECT_EQ(sender->sent().size(), static_cast<std::size_t>(r.messages) + 2);
        if (*r.warning == '\0') {
            EXPECT_EQ(log.count(" dropped in 1000ms"), 0u);
        } else {
            EXPECT_EQ(records(core::log::severity::WARNING,
                              "[session #" + id_of(sender) + "] " + r.warning),
                      1u);
            EXPECT_EQ(log.count("[event:session-command-dropped] " + std::string(r.event)), 1u);
            EXPECT_EQ(log.count(R"("session_id":")" + id_of(sender) + R"(","command":")" +
                                r.command + R"(","drop_count":300)"),
                      1u);
        }
        disconnect(sender);
        disconnect(target);
        g_now_ms += 10'000;
    }
}

TEST_F(SessionsManager, AFullyDroppedBatchSchedulesATickOnlyWhileTheSettingSaysSo) {
    test::setting_reset reset({"rate/websocket/tick_on_empty_batch"});
    const auto target = connect();
    const auto sender = connect();
    for (const bool tick : {true, false}) {
        SCOPED_TRACE(tick);
        core::settings::apply_json("rate/websocket/tick_on_empty_batch", tick ? "true" : "false");
        const auto before = wake_ups();
        manager->on_message_received(sender, cross_force(id_of(target)));
        EXPECT_EQ(wake_ups() - before, tick ? 1u : 0u);
    }
    // Control commands kept for the replay tick whatever the setting.
    const auto before = wake_ups();
    manager->on_message_received(sender, cross_force("0"));
    EXPECT_EQ(wake_ups() - before, 1u);
}

TEST_F(SessionsManager, AnUnknownTargetIsReportedEveryTimeAndAnsweredWithTheOwnSession) {
    const auto sender = connect();
    for (int i = 0; i < 2; ++i) manager->on_message_received(sender, cross_force("987654"));
    EXPECT_EQ(records(core::log::severity::WARNING,
                      "[client #" + id_of(sender) +
                          "] dropped batch targeting non-existent session #987654"),
              2u);
    EXPECT_EQ(log.count(R"("command":"cross-session-unknown-target","drop_count":1)"), 2u);
    EXPECT_EQ(sender->sent().size(), 3u);
}

TEST_F(SessionsManager, ListenersSeeStartStopAndCloseOnTheNextDispatchAndARefusalOnlyCloses) {
    test::event_log seen;
    const auto listener = std::make_shared<recording_listener>(seen);
    manager->add_listener(listener);

    const auto client = connect();
    disconnect(client);
    EXPECT_EQ(seen.seen().size(), 0u);
    manager->dispatch_session_events();
    const auto id = id_of(client);
    EXPECT_EQ(seen.seen(), (test::event_log::events{"start " + id, "stop " + id, "closed " + id}));

    // The profile is set during the handshake of a connection that is then
    // refused: no listener hears of a session that never started.
    const auto refused = connect({{"preview", "true"}, {"profile", "co.x"}, {"required_version", ">=99"}});
    EXPECT_EQ(refused->close_code, sessions_manager::k_version_mismatch_code);
    EXPECT_EQ(refused->close_reason, "version mismatch");
    EXPECT_TRUE(refused->sent().empty());
    EXPECT_EQ(log.count("[client #" + id_of(refused) +
                        "] closing connection (4426): required version '>=99' not satisfied"),
              1u);
    disconnect(refused);
    manager->dispatch_session_events();
    EXPECT_EQ(seen.seen().back(), "closed " + id_of(refused));
    EXPECT_EQ(seen.seen().size(), 4u);
    EXPECT_EQ(sessions_manager::ws_close_payload(4426, "version mismatch"),
              std::string("\x11\x4A") + "version mismatch");
}

TEST_F(SessionsManager, AWriterThrowingInACallbackIsLoggedAndTheClientStillGetsItsReply) {
    const auto client = connect();
    ASSERT_EQ(client->sent().size(), 1u);
    client->fail_next_send = true;
    manager->on_message_received(client, "{}");
    EXPECT_EQ(log.count("[session #" + id_of(client) + "] message failed: writer failed"), 1u);
    ASSERT_EQ(client->sent().size(), 2u);
    EXPECT_EQ(client->sent().back(), "{}");

    // The session goes on: the next message gets a snapshot again.
    manager->on_message_received(client, "{}");
    ASSERT_EQ(client->sent().size(), 3u);
    EXPECT_NE(client->sent().back(), "{}");

    const auto late = std::make_shared<recording_channel>();
    late->fail_next_send = true;
    manager->on_client_connect(late, net::http_request{});
    open.push_back(late);
    EXPECT_EQ(log.count("[client #" + id_of(late) + "] connect failed: writer failed"), 1u);
    EXPECT_EQ(late->sent(), std::vector<std::string>{"{}"});
}

}  // namespace
}  // namespace korva::service::sessions
