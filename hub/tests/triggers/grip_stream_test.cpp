// The grip stream's session against loopback stand-ins: the messages it
// sends and their pacing, the batches it broadcasts, the back-off between
// attempts, the bounded handshake, a request that cannot be sent, oversized
// messages, and stopping, on a clock whose waits the test lets pass.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "support/session_stub_server.hpp"
#include "support/ws_stub_server.hpp"
#include "triggers/grip_stream.hpp"

namespace grip_stream_test {

using namespace std::chrono_literals;
using namespace device_manager::triggers;
namespace ss = device_manager::service::session_socket;
namespace tr = device_manager::triggers;
using device_manager::framework::Task;
using hub_test::SessionStubServer;
using Frames = SessionStubServer::Frames;
using Kind = GripReceived::Kind;

// The pacing passes at once; every other wait (the back-off) waits for the
// test's permit or the stop. Each wait is recorded.
class GatedClock final : public ss::Clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    Task<bool> sleep(std::chrono::nanoseconds d, ss::StopWatch& stop) override {
        {
            std::lock_guard l(_mutex);
            _sleeps.push_back(d);
        }
        if (d == snapshot_pacing) co_return stop.fired();
        boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
        for (;;) {
            if (stop.fired()) co_return true;
            if (take_permit()) co_return false;
            poll.expires_after(1ms);
            boost::system::error_code ec;
            co_await poll.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
    }
    void allow(int n) { _permits += n; }
    std::vector<std::chrono::nanoseconds> sleeps() const {
        std::lock_guard l(_mutex);
        return _sleeps;
    }
    std::vector<std::chrono::nanoseconds> backoffs() const {
        std::vector<std::chrono::nanoseconds> out;
        for (const auto d : sleeps())
            if (d != snapshot_pacing) out.push_back(d);
        return out;
    }
    bool backed_off(std::size_t n) const {
        return hub_test::eventually([&] { return backoffs().size() >= n; });
    }

private:
    bool take_permit() {
        for (int p = _permits.load(); p > 0;)
            if (_permits.compare_exchange_weak(p, p - 1)) return true;
        return false;
    }
    mutable std::mutex _mutex;
    std::vector<std::chrono::nanoseconds> _sleeps;
    std::atomic<int> _permits{0};
};

std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

const std::string snapshot =
    R"({"session_id":1,"wireless_sarn_grip":[{"device_id":"7","state":{"buttons":{"a":true,"b":false}}}],)"
    R"("custom_sarn_grip":[{"device_id":"9","state":{"buttons":{"c":true}}}]})";

class GripStream : public ::testing::Test {
protected:
    ~GripStream() override { stream.reset(); }

    // Started once the test has subscribed: the session waits for it.
    void start() {
        GripStreamServices s;
        s.ws_url = [this]() -> Task<std::string> {
            go.wait();
            co_return url;
        };
        s.service_version = [this]() -> Task<std::string> { co_return version; };
        s.preview_params = [](std::string u) { return u + "/?preview=true"; };
        s.clock = clock;
        s.handshake_timeout = handshake;
        if (fail_full_state)
            s.send = [](ss::SessionSocket& socket, std::string_view text) -> Task<std::optional<std::string>> {
                if (text == full_state_message) co_return std::string("refused by the test");
                co_return co_await socket.send(text);
            };
        stream.emplace(tr::GripStream::start(app, std::move(s)));
        rx.emplace(stream->subscribe());
        opened.set_value();
    }
    void serve(Frames on_connect, SessionStubServer::Script script) {
        server.emplace(std::move(on_connect), std::move(script));
        url = server->url();
    }
    // The next batch; none when the stream is silent too long.
    std::optional<GripBatch> next() {
        for (;;) {
            std::optional<GripReceived> r;
            hub_test::eventually([&] { return (r = rx->try_recv()).has_value(); });
            if (!r) return std::nullopt;
            if (r->kind == Kind::Value) return r->value;
            if (r->kind != Kind::Lagged) return std::nullopt;
        }
    }

    hub_test::LogFile log;
    hub_test::FakeApp app;
    std::shared_ptr<GatedClock> clock = std::make_shared<GatedClock>();
    std::string url;
    std::string version = "3.6.0";
    std::chrono::milliseconds handshake = 5s;
    bool fail_full_state = false;
    std::optional<SessionStubServer> server;
    std::promise<void> opened;
    std::shared_future<void> go = opened.get_future().share();
    std::optional<tr::GripStream> stream;
    std::optional<GripReceiver> rx;
};

TEST_F(GripStream, SendsTheConfigurationThenAnswersEverySnapshotAfterThePacing) {
    struct Case {
        const char* version;
        bool profile_message;
    };
    for (const auto& c : {Case{"3.6.0", false}, Case{"3.5.1", true}, Case{"", true}}) {
        SCOPED_TRACE(c.version);
        version = c.version;
        clock = std::make_shared<GatedClock>();
        // The first two answers: a text that is not JSON, then a snapshot.
        serve({SessionStubServer::text(snapshot)},
              [answered = std::make_shared<int>(0)](std::size_t, const std::string& m) {
                  if (m != "{}" || *answered >= 2) return Frames{};
                  return Frames{SessionStubServer::text((*answered)++ == 0 ? "not json" : snapshot)};
              });
        opened = {};
        go = opened.get_future().share();
        start();
        const std::size_t config = c.profile_message ? 3 : 2;
        ASSERT_TRUE(server->wait_received(config + 3)) << "waited for three answers to snapshots";
        auto got = server->received();
        std::vector<std::string> expected;
        if (c.profile_message)
            expected.push_back(R"({"session":{"configure":{"profile":{"name":"co.korva.hub::pie-grip-stream"}}}})");
        expected.emplace_back(serialization_message);
        expected.emplace_back(full_state_message);
        expected.emplace_back("{}");
        expected.emplace_back("{}");
        expected.emplace_back("{}");
        got.resize(expected.size());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(std::string(full_state_message).size(), 42u);
        EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>(clock->sleeps().size(), 33ms)));
        EXPECT_GE(clock->sleeps().size(), 3u);
        stream.reset();
        rx.reset();
        server.reset();
    }
}

TEST_F(GripStream, TheAddressCarriesTheProfileOnlyForANewerService) {
    hub_test::WsStubServer stub;
    url = "ws://127.0.0.1:" + std::to_string(stub.port());
    version = "3.6.0";
    start();
    ASSERT_TRUE(hub_test::eventually([&] { return stub.connections() == 1; })) << "waited for the connection";
    EXPECT_EQ(stub.targets().at(0), "/?preview=true&profile=co.korva.hub::pie-grip-stream");
    ASSERT_TRUE(hub_test::eventually([&] { return log.has("[PIE] grip stream connected to " + url); }));
}

TEST_F(GripStream, BroadcastsOneBatchPerJsonSnapshotWirelessFirst) {
    serve({SessionStubServer::text(snapshot)}, [](std::size_t i, const std::string&) {
        switch (i) {
        case 2: return Frames{SessionStubServer::text("not json")};
        case 3: return Frames{SessionStubServer::text("[]")};
        case 4: return Frames{SessionStubServer::text("{}")};
        default: return Frames{};
        }
    });
    start();
    const auto first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(**first, (std::vector<GripReading>{{"7", {true, false, false}}, {"9", {false, false, true}}}));
    // "not json" makes none; [] and {} an empty batch each.
    for (int i = 0; i < 2; ++i) {
        const auto empty = next();
        ASSERT_TRUE(empty) << i;
        EXPECT_TRUE((*empty)->empty());
    }
    EXPECT_TRUE(server->wait_received(5)) << "the non-JSON snapshot is answered too";
}

TEST_F(GripStream, FailedAttemptsBackOffUpToThirtySecondsAndAreLoggedOnce) {
    url = "ws://127.0.0.1:" + std::to_string(closed_port());
    start();
    clock->allow(9);
    ASSERT_TRUE(clock->backed_off(10)) << "waited for ten failed attempts";
    std::vector<std::chrono::nanoseconds> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s};
    auto got = clock->backoffs();
    got.resize(10);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(log.count("[PIE] grip stream connect failed (" + url + "/?preview=true&profile=co.korva.hub::pie-grip-stream): "),
              1u);
    EXPECT_EQ(log.count(" \u2014 retrying with backoff"), 1u);
    EXPECT_EQ(log.count("[PIE] grip stream connect failed (attempt 2): "), 1u);
    EXPECT_EQ(log.count("[PIE] grip stream connect failed (attempt 10): "), 1u);
    stream.reset();
    EXPECT_FALSE(log.has("[PIE] grip stream shutting down"));
}

TEST_F(GripStream, AConnectionAfterFailuresSaysSoAndADropWaitsOneSecond) {
    hub_test::WsStubServer late(false);
    url = "ws://127.0.0.1:" + std::to_string(late.port());
    start();
    clock->allow(2);
    ASSERT_TRUE(clock->backed_off(3)) << "waited for three failed attempts";
    late.listen();
    late.send({hub_test::WsStubServer::Kind::Drop, ""});
    clock->allow(1);
    ASSERT_TRUE(clock->backed_off(4)) << "waited for the wait after the dropped session";
    EXPECT_EQ(clock->backoffs(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 1s}));
    EXPECT_TRUE(log.has("[PIE] grip stream connected to " + url + "/?preview=true&profile=co.korva.hub::pie-grip-stream after 3 failed attempt(s)"));
}

TEST_F(GripStream, AHandshakeThatNeverCompletesIsAFailedAttempt) {
    hub_test::WsStubServer silent(true, false);
    url = "ws://127.0.0.1:" + std::to_string(silent.port());
    handshake = 200ms;
    start();
    ASSERT_TRUE(clock->backed_off(1)) << "waited for the bounded handshake to fail";
    EXPECT_EQ(clock->backoffs().at(0), 1s);
    EXPECT_EQ(log.count("[PIE] grip stream connect failed ("), 1u);
    clock->allow(1);
    ASSERT_TRUE(clock->backed_off(2)) << "waited for the second attempt";
    EXPECT_EQ(silent.connections(), 2);
    EXPECT_EQ(clock->backoffs().at(1), 2s);
}

TEST_F(GripStream, AFullStateRequestThatCannotBeSentWaitsASecond) {
    fail_full_state = true;
    serve({SessionStubServer::text(snapshot)}, [](std::size_t, const std::string&) { return Frames{}; });
    start();
    ASSERT_TRUE(clock->backed_off(1)) << "waited for the wait after the refused request";
    EXPECT_EQ(clock->backoffs(), (std::vector<std::chrono::nanoseconds>{1s}));
    EXPECT_EQ(server->connections(), 1);
    clock->allow(1);
    ASSERT_TRUE(clock->backed_off(2)) << "waited for the second round";
    EXPECT_EQ(clock->backoffs().at(1), 1s);
}

TEST_F(GripStream, MessagesBeyondTheLimitDropTheSessionOthersAreIgnored) {
    serve({{SessionStubServer::Kind::Binary, "bin"}, {SessionStubServer::Kind::Ping, ""},
           SessionStubServer::text(std::string(2 * 1024 * 1024, ' '))},
          [](std::size_t, const std::string&) { return Frames{}; });
    start();
    ASSERT_TRUE(clock->backed_off(1)) << "waited for the dropped session";
    EXPECT_EQ(clock->backoffs().at(0), 1s);
    EXPECT_TRUE(log.has("[PIE] grip stream error: "));
    EXPECT_EQ(server->received().size(), 2u) << "neither the binary nor the ping frame is answered";
}

TEST_F(GripStream, AStopWhileRunningSaysSoAndEndsTheSession) {
    serve({SessionStubServer::text(snapshot)}, [](std::size_t, const std::string&) { return Frames{}; });
    start();
    ASSERT_TRUE(server->wait_received(3)) << "waited for the answer to the first snapshot";
    stream.reset();
    ASSERT_TRUE(hub_test::eventually([&] { return log.has("[PIE] grip stream shutting down"); }));
    ASSERT_TRUE(server->wait_ended()) << "waited for the session to end";
    const auto r = rx->try_recv();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->kind, Kind::Value);
    EXPECT_EQ(rx->try_recv()->kind, Kind::Closed);
}

}  // namespace grip_stream_test
