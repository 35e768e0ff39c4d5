#include "service/manager/events_channels.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/describe/class.hpp>

#include "core/json/reader.hpp"
#include "core/version.hpp"
#include "net/server.hpp"
#include "service/events/device_events.hpp"
#include "service/events/firmware_events.hpp"
#include "support/log_capture.hpp"
#include "support/test_events.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace korva::service {
namespace {

namespace ev = events;

// The events channel behind a real server; the test thread plays the main
// loop: publish, then dispatch_all.
class EventsChannelOverSockets : public ::testing::Test {
protected:
    EventsChannelOverSockets() {
        net::server_options o;
        o.port = 0;
        o.http = &http;
        o.websocket = &channel.service();
        server = std::make_unique<net::server>(o);
        EXPECT_FALSE(server->start());
    }
    ~EventsChannelOverSockets() override { server->stop(); }

    std::unique_ptr<test::ws_client> connect(std::string_view target = "/",
                                             const test::header_list& headers = {}) {
        const auto before = channel.client_count();
        auto c = std::make_unique<test::ws_client>(server->port(), target, headers);
        if (c->upgraded()) test::eventually([&] { return channel.client_count() > before || c->closed(); });
        return c;
    }
    template <class T>
    void publish(const ev::event<T>& e) {
        bus.enqueue(e);
        bus.dispatch_all();
    }
    // Drains until the capture has seen `n` events named `name`.
    bool drained_until(std::string_view name, std::size_t n) {
        return test::eventually([&] {
            bus.dispatch_all();
            return seen.count(name) >= n;
        });
    }

    test::log_capture logs;
    ev::event_bus bus;
    test::event_capture seen{bus};
    websocket_events_channel channel{bus};
    net::http_service http;
    std::unique_ptr<net::server> server;
};

const ev::event<ev::device_connected_event_data> k_stable("", {devices::device_family::torvik, "1"});
const ev::event<ev::device_state_notification_event_data> k_preview("", {});

TEST_F(EventsChannelOverSockets, StagesDecideWhatEachClientReceives) {
    auto plain = connect("/");
    auto preview = connect("/events?preview=true");
    auto experimental = connect("/?experimental=1&required_version=%3E%3D99");
    ASSERT_EQ(channel.client_count(), 3u);
    publish(k_preview);
    publish(k_stable);
    EXPECT_EQ(plain->receive(), k_stable.serialize());
    EXPECT_EQ(preview->receive(), k_preview.serialize());
    EXPECT_EQ(preview->receive(), k_stable.serialize());
    EXPECT_EQ(experimental->receive(), k_stable.serialize());
}

// Registered before its 101 goes out: what is dispatched once the client has
// its upgrade reaches it, with no wait for the channel to count it.
TEST_F(EventsChannelOverSockets, AnUpgradedClientGetsWhatIsDispatchedRightAfter) {
    for (std::size_t i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        test::ws_client c(server->port());
        ASSERT_TRUE(c.upgraded());
        publish(k_stable);
        EXPECT_EQ(c.receive(), k_stable.serialize());
    }
}

TEST_F(EventsChannelOverSockets, VersionMismatchClosesWith4426AndTellsTheOthers) {
    auto other = connect("/");
    auto rejected = connect("/?preview=true&required_version=%3E%3D4");
    ASSERT_TRUE(rejected->upgraded());
    ASSERT_TRUE(rejected->wait_close());
    EXPECT_EQ(rejected->close_code(), 4426);  // 0x11 0x4A on the wire
    EXPECT_EQ(rejected->close_reason(), "version mismatch");
    EXPECT_EQ(channel.client_count(), 1u);
    EXPECT_EQ(logs.count("[events] closing subscription (4426): required version '>=4' not satisfied"), 1u);

    bus.dispatch_all();
    const auto text = other->receive();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("name":"session-version-mismatch")"), std::string::npos);
    EXPECT_NE(text->find(std::string("\"message\":\"Version mismatch: required '>=4', actual '") +
                         s_project_version + "'\""),
              std::string::npos);
}

TEST_F(EventsChannelOverSockets, ForeignOriginIsRefusedBeforeRegistration) {
    auto foreign = connect("/", {{"Origin", "https://evil.example"}});
    EXPECT_FALSE(foreign->upgraded());
    EXPECT_EQ(foreign->status(), 403);
    auto hub = connect("/", {{"Origin", "korva://localhost"}});
    auto loopback = connect("/", {{"Origin", "http://127.0.0.1:8080"}});
    EXPECT_TRUE(hub->upgraded());
    EXPECT_TRUE(loopback->upgraded());
    EXPECT_EQ(channel.client_count(), 2u);
}

struct received_data_only {
    std::string received_data;
};
struct io_envelope {
    std::string name;
    received_data_only data;
};
BOOST_DESCRIBE_STRUCT(received_data_only, (), (received_data))
BOOST_DESCRIBE_STRUCT(io_envelope, (), (name, data))

std::uint64_t frozen_clock() noexcept { return 42; }

TEST_F(EventsChannelOverSockets, ClientFramesAreReportedNeverAnswered) {
    ev::set_gate_clock(&frozen_clock);
    auto sender = connect("/");
    auto listener = connect("/");
    ASSERT_TRUE(sender->send("hello"));
    ASSERT_TRUE(drained_until("invalid-io-channel", 1));
    const std::string expected =
        R"({"name":"invalid-io-channel","category":"input","level":"warning",)"
        R"("data":{"received_data":"hello"},"message":"This websocket channel is output only"})";
    EXPECT_EQ(listener->receive(), expected);
    EXPECT_EQ(sender->receive(), expected);

    // A binary megabyte of anything, then more frames within the second: one event.
    auto binary = connect("/");
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    ASSERT_TRUE(binary->send_binary(bytes));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(binary->send("more"));
    ASSERT_TRUE(drained_until("invalid-io-channel", 2));
    const auto text = listener->receive();
    ASSERT_TRUE(text);
    io_envelope read;
    ASSERT_TRUE(core::json::read(*text, read).ok()) << *text;
    EXPECT_EQ(read.name, "invalid-io-channel");
    EXPECT_LE(read.data.received_data.size(), 256u);
    EXPECT_GT(read.data.received_data.size(), 200u);
    EXPECT_EQ(sanitize_utf8_prefix(read.data.received_data, 256), read.data.received_data);

    // Everyone stays connected, and nothing went back but the broadcasts.
    publish(k_stable);
    EXPECT_EQ(sender->receive(), *text);
    EXPECT_EQ(sender->receive(), k_stable.serialize());
    EXPECT_EQ(binary->receive(), *text);
    EXPECT_EQ(binary->receive(), k_stable.serialize());
    EXPECT_EQ(listener->receive(), k_stable.serialize());
    EXPECT_EQ(seen.count("invalid-io-channel"), 2u);
    ev::set_gate_clock(nullptr);
}

TEST_F(EventsChannelOverSockets, ClientThatNeverReadsIsClosedAtTheBoundOthersGetAll) {
    auto stalled = connect("/");
    std::vector<std::unique_ptr<test::ws_client>> readers;
    readers.push_back(connect("/"));
    readers.push_back(connect("/"));
    ASSERT_EQ(channel.client_count(), 3u);

    constexpr int k_events = 10'000;
    const ev::event<ev::device_connected_event_data> e(std::string(4096, 'e'), {});
    std::atomic<int> received[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&, r] {
            while (received[r] < k_events)
                if (readers[r]->receive()) ++received[r];
                else break;
        });
    // In rounds the readers keep up with, so only the stalled client's backlog grows.
    for (int sent = 0; sent < k_events;) {
        for (int i = 0; i < 200; ++i, ++sent) bus.enqueue(e);
        bus.dispatch_all();
        ASSERT_TRUE(test::eventually([&] { return received[0] >= sent && received[1] >= sent; }));
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received[0], k_events);
    EXPECT_EQ(received[1], k_events);
    EXPECT_EQ(channel.client_count(), 2u);
    ASSERT_TRUE(stalled->wait_close(std::chrono::seconds(30)));
    EXPECT_EQ(stalled->close_code(), 1008);
}

}  // namespace
}  // namespace korva::service
