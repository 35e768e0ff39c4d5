// The session protocol over real sockets: the service host loads the built
// library, a simulated arm is found through the additional ports, and Beast
// clients talk to both session ports and to the events channel.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/service_host.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

// The next message holding `text`, or none when the connection or the time ends.
std::optional<std::string> next_with(ws_client& c, const std::string& text,
                                     std::chrono::seconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = c.receive(1s);
        if (m && m->find(text) != std::string::npos) return m;
        if (c.closed()) return std::nullopt;
    }
    return std::nullopt;
}

// A full snapshot carries the configuration parts, a streaming one never does.
bool is_full(const std::string& reply) { return reply.find("\"config\"") != std::string::npos; }

class SessionProtocol : public ::testing::Test {
protected:
    SessionProtocol() : host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}) {}
    ~SessionProtocol() override {
        host.terminate();
        host.wait_exit();
    }

    // Started, with the arm ready for sessions.
    void start() {
        ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
        ASSERT_TRUE(host.wait_for("[event:device-connected]")) << host.log();
    }

    // Connects and takes the first snapshot; `id` is the session's.
    struct client {
        std::unique_ptr<ws_client> ws;
        std::string id;
        std::string first;
    };
    client connect(std::uint16_t port, const std::string& target = "/") {
        client c;
        c.ws = std::make_unique<ws_client>(port, target);
        EXPECT_TRUE(c.ws->upgraded());
        const auto first = c.ws->receive();
        EXPECT_TRUE(first) << host.log();
        if (first) c.first = *first;
        ++connected;
        EXPECT_TRUE(host.wait_for("] connected", connected)) << host.log();
        std::smatch m;
        const auto log = host.log();
        std::string::const_iterator from = log.begin();
        const std::regex line(R"(\[client #(\d+)\] connected)");
        while (std::regex_search(from, log.end(), m, line)) {
            c.id = m[1];
            from = m[0].second;
        }
        return c;
    }
    // The arm bound in the session, so that its views apply commands.
    void wait_bound(const client& c) {
        EXPECT_TRUE(c.first.find("\"device_id\":\"" + arm_id + "\"") != std::string::npos ||
                    host.wait_for("[session #" + c.id + "] torvik3 #" + arm_id + " added"))
            << host.log();
    }
    std::string round_trip(client& c, const std::string& text) {
        EXPECT_TRUE(c.ws->send(text));
        const auto reply = c.ws->receive();
        EXPECT_TRUE(reply) << text;
        return reply.value_or("");
    }
    std::string force_for(const std::string& target, float x) {
        return R"({"session_id": )" + target + R"(, "torvik3": [{"device_id": ")" + arm_id +
               R"(", "commands": {"set_cursor_force": {"vector": {"x": )" + std::to_string(x) +
               R"(, "y": 0, "z": 0}}}}]})";
    }
    // Cursor-force frames the arm received with a force other than zero.
    std::size_t forces_received() {
        std::size_t n = 0;
        for (const auto& frame : arm.device().received()) {
            if (frame.size() < 13 || frame[0] != 42) continue;
            float f[3];
            std::memcpy(f, frame.data() + 1, sizeof f);
            n += f[0] != 0.f || f[1] != 0.f || f[2] != 0.f;
        }
        return n;
    }

    sim::torvik3 arm;
    service_host host;
    // The arm's id is its info id in hexadecimal.
    std::string arm_id = [] {
        char text[8];
        std::snprintf(text, sizeof text, "%04X", sim::torvik3::info{}.id);
        return std::string(text);
    }();
    std::size_t connected = 0;
};

TEST_F(SessionProtocol, EachPortSendsAFullFirstSnapshotThenOneReplyPerMessage) {
    start();
    for (const auto port : {host.ports.http, host.ports.ws}) {
        SCOPED_TRACE(port);
        auto c = connect(port, port == host.ports.ws ? "/?preview=true" : "/");
        EXPECT_TRUE(is_full(c.first)) << c.first;
        if (port == host.ports.ws) {
            EXPECT_NE(c.first.find("\"serialize_seq\":1"), std::string::npos) << c.first;
        }
        // Junk, half JSON, a binary frame, an empty batch: one reply each.
        for (const std::string m : {"junk", "{\"torvik3\": [", "", "{}"}) {
            ASSERT_TRUE(m.empty() ? c.ws->send_binary("\x01\x02") : c.ws->send(m));
            const auto reply = c.ws->receive();
            ASSERT_TRUE(reply) << m;
            if (port == host.ports.ws && m == "junk") {
                EXPECT_NE(reply->find("\"serialize_seq\":2"), std::string::npos) << *reply;
            }
        }
        EXPECT_FALSE(c.ws->receive(300ms)) << "a reply without a message";
    }
}

TEST_F(SessionProtocol, AnUnmetRequiredVersionClosesWith4426AndNoSnapshot) {
    start();
    ws_client events(host.ports.events);
    ASSERT_TRUE(events.upgraded());
    ws_client c(host.ports.ws, "/?preview=true&required_version=%3E%3D99");
    ASSERT_TRUE(c.upgraded());
    EXPECT_FALSE(c.receive());
    EXPECT_TRUE(c.closed());
    // Beast reads the payload's first two bytes, 0x11 0x4A, as the code.
    EXPECT_EQ(c.close_code(), 0x114A);
    EXPECT_EQ(c.close_reason(), "version mismatch");
    EXPECT_TRUE(host.wait_for("] closing connection (4426): required version '>=99' not satisfied"))
        << host.log();
    EXPECT_TRUE(next_with(events, "\"name\":\"session-version-mismatch\"")) << host.log();
}

TEST_F(SessionProtocol, NegotiationWithoutPreviewIsIgnoredAndQueryKnobsSeedTheOptions) {
    start();
    auto plain = connect(host.ports.ws, "/?profile=co.korva.test");
    EXPECT_TRUE(host.wait_for("first snapshot sent")) << host.log();
    EXPECT_EQ(host.count("negotiation params present but the version-negotiation stage is off"), 1u);
    EXPECT_EQ(host.count("[client #" + plain.id + "] first snapshot sent"), 1u);
    EXPECT_NE(host.log().find("[client #" + plain.id + "] first snapshot sent (" +
                              std::to_string(plain.first.size()) + " bytes, profile 'default')"),
              std::string::npos)
        << host.log();

    auto seeded = connect(host.ports.ws, "/?preview=true&euler.output=true&profile=co.korva.test");
    // The log comes through the host's pipe, which can trail the snapshot.
    const auto seeded_line = "[client #" + seeded.id +
                             "] serial options seeded from upgrade URL (preview=true, experimental=false)";
    const auto sent_line = "[client #" + seeded.id + "] first snapshot sent (" +
                           std::to_string(seeded.first.size()) + " bytes, profile 'co.korva.test')";
    EXPECT_TRUE(host.wait_for(sent_line)) << host.log();
    EXPECT_EQ(host.count(seeded_line), 1u) << host.log();
    EXPECT_NE(seeded.first.find("\"euler\""), std::string::npos) << seeded.first;
    EXPECT_EQ(plain.first.find("\"euler\""), std::string::npos);
}

TEST_F(SessionProtocol, TargetsZeroOwnUnknownAndTheOtherPortsSession) {
    start();
    ws_client events(host.ports.events);
    auto own = connect(host.ports.ws);
    auto legacy = connect(host.ports.http);
    // The arm's first power-supply report can land between two replies: the
    // reference is taken once it has.
    ASSERT_TRUE(korva::test::eventually(
        [&] { return round_trip(own, "{}").find(R"("power_supply":true)") != std::string::npos; }))
        << host.log();
    const auto reference = round_trip(own, "{}");
    EXPECT_EQ(round_trip(own, R"({"session_id": 0})"), reference);
    EXPECT_EQ(round_trip(own, R"({"session_id": )" + own.id + "}"), reference);
    EXPECT_EQ(host.count("dropped batch targeting"), 0u);

    // A session of the other wire version is unknown here, like one that never was.
    for (const auto& target : {std::string("4000000000"), legacy.id, std::string("4000000000")}) {
        EXPECT_EQ(round_trip(own, force_for(target, 1.f)), reference) << target;
        const auto e = next_with(events, "cross-session-unknown-target");
        ASSERT_TRUE(e) << host.log();
        EXPECT_NE(e->find(R"("session_id":")" + own.id + R"(","command":"cross-session-unknown-target","drop_count":1)"),
                  std::string::npos)
            << *e;
    }
}

TEST_F(SessionProtocol, ACrossSessionForceNeverReachesTheArmWhileItsConfigurationApplies) {
    start();
    auto a = connect(host.ports.ws);
    auto b = connect(host.ports.ws);
    wait_bound(a);
    wait_bound(b);
    round_trip(a, "{}");
    const auto both = R"({"session_id": )" + a.id + R"(, "torvik3": [{"device_id": ")" + arm_id +
                      R"(", "commands": {"set_cursor_force": {"vector": {"x": 2, "y": 1, "z": 0.5}}},
                          "configure": {"preset": {"preset": "arm_front_centered"}}}]})";
    // The reply shows A, in full: A's configuration changed.
    const auto shown = round_trip(b, both);
    EXPECT_TRUE(is_full(shown));
    EXPECT_NE(shown.find("arm_front_centered"), std::string::npos) << shown;
    for (int i = 0; i < 30; ++i) round_trip(b, both);
    // A's next reply is full: its arm's configuration changed under it.
    const auto a_reply = round_trip(a, "{}");
    EXPECT_TRUE(is_full(a_reply));
    EXPECT_NE(a_reply.find("arm_front_centered"), std::string::npos) << a_reply;
    EXPECT_EQ(forces_received(), 0u);

    // The same force from A itself does reach the arm.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (forces_received() == 0 && std::chrono::steady_clock::now() < deadline)
        round_trip(a, force_for("0", 2.f));
    EXPECT_GT(forces_received(), 0u) << host.log();
}

TEST_F(SessionProtocol, AlternatingTargetsGiveAFullReplyAtEachChange) {
    start();
    auto a = connect(host.ports.ws);
    auto b = connect(host.ports.ws);
    EXPECT_FALSE(is_full(round_trip(b, "{}")));
    EXPECT_FALSE(is_full(round_trip(b, "{}")));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(is_full(round_trip(b, R"({"session_id": )" + a.id + "}"))) << i;
        EXPECT_FALSE(is_full(round_trip(b, R"({"session_id": )" + a.id + "}"))) << i;
        EXPECT_TRUE(is_full(round_trip(b, R"({"session_id": 0})"))) << i;
    }
}

TEST_F(SessionProtocol, ClientsVanishingBeforeTheirFirstSnapshotLeaveTheServiceAnswering) {
    start();
    constexpr int k_vanishing = 64;
    for (int i = 0; i < k_vanishing; ++i) {
        ws_client c(i % 2 ? host.ports.ws : host.ports.http);
        ASSERT_TRUE(c.upgraded());
        if (i % 3 == 0) c.send("{\"torvik3\": [");
        c.drop();
    }
    EXPECT_TRUE(host.wait_for("] disconnected", k_vanishing)) << host.log();
    connected = host.count("] connected");
    auto after = connect(host.ports.ws);
    EXPECT_TRUE(is_full(after.first));
    EXPECT_FALSE(round_trip(after, "{}").empty());
}

}  // namespace
}  // namespace korva::test
