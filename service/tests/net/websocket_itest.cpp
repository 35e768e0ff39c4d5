// The WebSocket side of the server: the upgrade, ids and peers, messages and
// their limits, closing in every way, and the send queue.

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/ws_fixture.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using korva::test::raw_connection;
using korva::test::status_of;
using korva::test::ws_client;
using WebSocketServer = korva::test::WebSocketServer;

// A client frame (always masked, here with a zero key) of under 126 bytes.
std::string client_frame(unsigned char first, std::string_view payload) {
    std::string f;
    f += static_cast<char>(first);
    f += static_cast<char>(0x80 | payload.size());
    f += "\0\0\0\0"s;
    f += payload;
    return f;
}

std::string upgrade_request(std::string_view target = "/") {
    return "GET " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

TEST_F(WebSocketServer, OpenSeesTheUpgradeAndMessagesAreEchoed) {
    const auto port = start();
    ws_client a(port, "/any/path?x=1&x=2", {{"User-Agent", "tester"}});
    ASSERT_TRUE(a.upgraded());
    ASSERT_TRUE(a.send("hi"));
    EXPECT_EQ(a.receive(), "hi");
    ws_client b(port);
    ASSERT_TRUE(b.send("there"));
    EXPECT_EQ(b.receive(), "there");

    const auto first = record(opened(0));
    const auto second = record(opened(1));
    EXPECT_EQ(first.query_x, "1");
    EXPECT_EQ(first.user_agent, "tester");
    EXPECT_EQ(first.path, "/any/path");
    EXPECT_NE(first.channel->id(), 0u);
    EXPECT_NE(first.channel->id(), second.channel->id());
    EXPECT_TRUE(first.channel->peer().starts_with("127.0.0.1:")) << first.channel->peer();

    ASSERT_TRUE(a.send_binary("bin:\x00\xff"s));
    ASSERT_TRUE(a.send("after"));
    EXPECT_EQ(a.receive(), "after");
    EXPECT_EQ(record(opened(0)).messages,
              (std::vector<std::string>{"hi", "bin:\x00\xff"s, "after"}));

    // Every callback ran on the port's one thread.
    const auto threads = callback_threads();
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// A client that has its 101 is already known to the service: what any thread
// sends it from then on arrives, after what the service sent at open.
TEST_F(WebSocketServer, AChannelIsOpenBeforeItsClientHasItsUpgrade) {
    const auto port = start();
    for (std::size_t i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        ws_client c(port, "/?greet");
        ASSERT_TRUE(c.upgraded());
        ASSERT_EQ(opened_now(), i + 1);
        ASSERT_TRUE(record(opened(i)).channel->send("from the test"));
        EXPECT_EQ(c.receive(), "hello");
        EXPECT_EQ(c.receive(), "from the test");
    }
    // A handshake Beast refuses opens nothing.
    raw_connection raw(port);
    auto refused = upgrade_request();
    refused.replace(refused.find("Version: 13"), 11, "Version: 12");
    raw.write(refused);
    EXPECT_EQ(status_of(raw.read_until("\r\n\r\n")), 426);
    EXPECT_EQ(opened_now(), 40u);
}

TEST_F(WebSocketServer, ACloseQueuedBehindSendsLeavesAfterThem) {
    ws_client c(start());
    ASSERT_TRUE(c.send("close"));
    EXPECT_EQ(c.receive(), "a");
    EXPECT_EQ(c.receive(), "b");
    EXPECT_EQ(c.receive(), std::nullopt);
    EXPECT_EQ(c.close_code(), 1000);
    EXPECT_EQ(c.close_reason(), "bye");
    EXPECT_EQ(late_send_result.load(), 2);
    EXPECT_TRUE(closed_once(opened(0)));
}

// A message handed over with its storage arrives whole and in order with the
// copied ones, and the caller gets an empty buffer back; a closing channel
// refuses it and leaves it as it was.
TEST_F(WebSocketServer, AMessageHandedOverWithItsStorageArrivesInOrderWithTheOthers) {
    ws_client c(start());
    ASSERT_TRUE(c.upgraded());
    const auto channel = record(opened(0)).channel;
    std::string buffer;
    std::vector<std::string> sent;
    for (int i = 0; i < 8; ++i) {
        sent.push_back(std::string(static_cast<std::size_t>(i % 3) * 900, 'a') + std::to_string(i));
        if (i % 2) {
            ASSERT_TRUE(channel->send(sent.back()));
            continue;
        }
        buffer.assign(sent.back());
        ASSERT_TRUE(channel->send_buffer(buffer));
        EXPECT_TRUE(buffer.empty()) << i;
    }
    for (const auto& text : sent) EXPECT_EQ(c.receive(), text);
    ASSERT_TRUE(channel->close(1000, "bye"));
    buffer = "kept";
    EXPECT_FALSE(channel->send_buffer(buffer));
    EXPECT_EQ(buffer, "kept");
}

TEST_F(WebSocketServer, ARefusalFromOpenArrivesAsCodeAndReason) {
    raw_connection raw(start());
    raw.write(upgrade_request("/?reject"));
    const auto reply = raw.read_until("version mismatch");
    ASSERT_EQ(status_of(reply), 101);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n\x88\x12\x11\x4Aversion mismatch"s));
    raw.write(client_frame(0x88, "\x11\x4A"));
    EXPECT_TRUE(raw.wait_closed());
    EXPECT_TRUE(closed_once(opened(0)));
}

TEST_F(WebSocketServer, FragmentsAreJoinedAndPingsBetweenThemAnswered) {
    raw_connection raw(start());
    raw.write(upgrade_request());
    ASSERT_EQ(status_of(raw.read_until("\r\n\r\n")), 101);
    raw.write(client_frame(0x01, "he") + client_frame(0x89, "p") + client_frame(0x00, "l") +
              client_frame(0x80, "lo"));
    const auto got = raw.read_until("\x81\x05hello");
    EXPECT_EQ(got, "\x8A\x01p\x81\x05hello");
    EXPECT_EQ(record(opened(0)).messages, (std::vector<std::string>{"hello"}));
}

// Each way a channel ends: on_close once, no message after it.
TEST_F(WebSocketServer, OnCloseRunsOnceInEveryEnding) {
    korva::net::server_options o;
    o.message_limit = 1000;
    const auto port = start(o);
    struct row {
        std::string name, target;
        std::uint16_t code;  // the server's close code, 0: none expected
    };
    const row rows[] = {
        {"client closes", "/", 0},
        {"client drops the connection", "/", 0},
        {"open closes", "/?reject", 4426},
        {"open throws", "/?throw", 1011},
        {"message callback throws", "/", 1011},
        {"message over the limit", "/", 1009},
        {"invalid UTF-8", "/", 1007},
        {"server closes", "/", 1000},
    };
    std::size_t n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ws_client c(port, r.target);
        ASSERT_TRUE(c.upgraded());
        const auto id = opened(n++);
        if (r.name == "client closes") c.close();
        if (r.name == "client drops the connection") c.drop();
        if (r.name == "message callback throws") c.send("throw");
        if (r.name == "message over the limit") c.send(std::string(1001, 'a'));
        if (r.name == "invalid UTF-8") c.send("\xff\xfe");
        if (r.name == "server closes") c.send("close");
        if (r.code != 0) {
            EXPECT_TRUE(c.wait_close());
            EXPECT_EQ(c.close_code(), r.code);
        }
        EXPECT_TRUE(closed_once(id));
        EXPECT_FALSE(record(id).message_after_close);
        EXPECT_FALSE(record(id).channel->send("late"));
    }
    EXPECT_EQ(log.count("open failed"), 1u);
    EXPECT_EQ(log.count("message failed"), 1u);
}

TEST_F(WebSocketServer, StopClosesWithGoingAway) {
    const auto port = start();
    ws_client a(port), b(port);
    ASSERT_TRUE(a.upgraded() && b.upgraded());
    const auto first = opened(0), second = opened(1);
    std::thread stopper([&] { _server->stop(); });
    EXPECT_TRUE(a.wait_close());
    EXPECT_EQ(a.close_code(), 1001);
    stopper.join();
    // stop() returned: every on_close has run.
    EXPECT_EQ(record(first).closes, 1);
    EXPECT_EQ(record(second).closes, 1);
}

// Sends 64 KiB messages to a peer that does not read until the server refuses
// one; the count sent.
int fill(const std::shared_ptr<korva::net::ws_channel>& channel) {
    const std::string big(64 << 10, 'x');
    int sent = 0;
    while (channel->send(big) && sent < 100000) ++sent;
    return sent;
}

TEST_F(WebSocketServer, APeerThatStopsReadingIsClosedWithPolicyViolation) {
    korva::net::server_options o;
    o.send_queue_limit = 256 << 10;
    // Reading megabytes back on a stalled machine may outlast any short
    // closing window: this peer reads, so it gets one it cannot miss.
    o.close_timeout = std::chrono::minutes(2);
    ws_client c(start(o));
    ASSERT_TRUE(c.upgraded());
    EXPECT_LT(fill(record(opened(0)).channel), 100000);
    EXPECT_TRUE(c.wait_close());
    EXPECT_EQ(c.close_code(), 1008);
    EXPECT_TRUE(closed_once(opened(0)));
    EXPECT_EQ(log.count("is not reading"), 1u);
}

TEST_F(WebSocketServer, APeerThatNeverReadsAgainIsDroppedAfterTheCloseTimeout) {
    korva::net::server_options o;
    o.send_queue_limit = 256 << 10;
    ws_client c(start(o));
    ASSERT_TRUE(c.upgraded());
    EXPECT_LT(fill(record(opened(0)).channel), 100000);
    EXPECT_TRUE(closed_once(opened(0)));
    EXPECT_EQ(log.count("is not reading"), 1u);
}

}  // namespace
