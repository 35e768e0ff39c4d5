// Navigation through the loaded library in the service host: a simulated arm,
// WebSocket sessions on both wire versions, the configuration route and the
// events channel, over real sockets.

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/events_subscriber.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/sim_arm.hpp"
#include "support/text_has.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

const std::string k_full = R"({"session":{"force_render_full_state":{}}})";

std::string first_match(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// A host with one ready arm.
class NavigationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
        ASSERT_TRUE(host.wait_for("#0A3F] ready edge detected", 1, std::chrono::seconds(60)))
            << host.log();
    }

    // A 3.1 session past its greeting, and the arm's id in it.
    struct opened {
        std::unique_ptr<ws_client> ws;
        std::string id;
        std::string arm;
    };
    opened open_session(const std::string& query = "/?profile=studio") {
        opened o;
        o.ws = std::make_unique<ws_client>(host.ports.ws, query);
        EXPECT_TRUE(o.ws->upgraded());
        const auto hello = receive_session_hello(*o.ws);
        o.id = hello.id;
        for (int i = 0; i < 50 && o.arm.empty(); ++i) {
            o.arm = first_match(hello.text + last, R"re("device_id":"([^"]+)")re");
            if (!o.arm.empty()) break;
            o.ws->send(k_full);
            last = o.ws->receive().value_or("");
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(o.arm.empty()) << hello.text << last;
        return o;
    }
    static std::string configure(const std::string& arm, const std::string& body) {
        return R"({"torvik3":[{"device_id":")" + arm + R"(","configure":{"navigation":)" + body +
               "}}]}";
    }
    // Replies until one holds `part`, within a generous deadline.
    static std::optional<std::string> reply_with(ws_client& ws, const std::string& part,
                                                 const std::string& batch = "{}") {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!ws.send(batch)) return std::nullopt;
            auto r = ws.receive();
            if (r && has(*r, part)) return r;
        }
        return std::nullopt;
    }
    std::string route(const std::string& id, const std::string& type = "*torvik",
                      const std::string& index = "0") const {
        return "/" + type + "/" + index + "/config/navigation?session=%23" + id;
    }

    sim::torvik3 arm;
    service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}};
    http_client http{host.ports.http};
    std::string last;
};

TEST_F(NavigationEndToEnd, BubbleOverWebSocketMovesTheWorkspaceUntilTheArmIsUnplugged) {
    events_subscriber events(host.ports.events);
    ASSERT_TRUE(events.upgraded);
    auto s = open_session();
    ASSERT_TRUE(s.ws->send(configure(s.arm, R"({"mode":"bubble"})")));
    const auto started = events.next_with("navigation-started");
    ASSERT_TRUE(started) << host.log();
    EXPECT_EQ(*started, R"({"name":"navigation-started","category":"feature","level":"notice",)"
                        R"("data":{"session_id":)" + s.id + R"(,"device_id":")" + s.arm +
                            R"(","mode":"bubble"},"message":""})");

    // The configure reply is a full snapshot with the three keys.
    const auto full = reply_with(*s.ws, R"("navigation":{"mode":"bubble","engaged":true})",
                                 k_full);
    ASSERT_TRUE(full) << host.log();
    EXPECT_TRUE(has(*full, R"("navigation":{"bubble":{"center":)")) << *full;
    const auto got = http.request("GET", route(s.id));
    ASSERT_EQ(got.status, 200) << got.body;
    const std::string config = first_match(got.body, R"re("data":(\{"bubble".*\})\}$)re");
    ASSERT_FALSE(config.empty()) << got.body;
    EXPECT_TRUE(has(*full, "\"navigation\":" + config)) << *full;

    // The cursor pushed 8 cm out lies in the velocity zone whatever the mount.
    sim::torvik3::motion m;
    m.position = {m.position[0] + 0.08f, m.position[1], m.position[2]};
    arm.set_motion(m);
    const auto transform = "/*torvik/0/state/transform?session=%23" + s.id;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string moved, seen;  // the last transform read
    while (std::chrono::steady_clock::now() < deadline) {
        const auto t = http.request("GET", transform);
        seen = std::to_string(t.status) + " " + t.body;
        if (t.status == 200 && !has(t.body, R"("position":{"x":0,"y":0,"z":0})")) {
            moved = t.body;
            break;
        }
        // The application drives its arm every frame; the answers carry the cursor.
        s.ws->send(R"({"torvik3":[{"device_id":")" + s.arm +
                   R"(","commands":{"set_cursor_force":{"vector":{"x":0}}}}]})");
        s.ws->receive();
    }
    EXPECT_FALSE(moved.empty()) << seen;
    // The tick that moved the workspace has sent its force; the arm may not
    // have read it yet.
    EXPECT_TRUE(eventually([&] {
        for (const auto& message : arm.device().received())
            if (message.size() > 1 && message[0] == k_cursor_force)
                for (std::size_t i = 1; i < message.size(); ++i)
                    if (message[i] != 0) return true;
        return false;
    }));

    arm.device().hang_up();
    const auto stopped = events.next_with("navigation-stopped", std::chrono::seconds(60));
    ASSERT_TRUE(stopped) << host.log();
    EXPECT_TRUE(has(*stopped, R"("mode":"bubble")")) << *stopped;
}

TEST_F(NavigationEndToEnd, TheRouteReadsAppliesAndStops) {
    auto s = open_session();
    const auto path = route(s.id);
    const auto none = http.request("GET", path);
    EXPECT_EQ(none.status, 404);
    EXPECT_TRUE(has(none.body, "[session #" + s.id + "][device #" + s.arm +
                                   "] No active navigation found"))
        << none.body;

    const auto post = http.request("POST", path, R"({"mode":"bubble","execute":false})");
    ASSERT_EQ(post.status, 200) << post.body;
    EXPECT_TRUE(has(post.body, R"("data":{"bubble":{"center":)")) << post.body;
    const auto updated =
        http.request("POST", path, R"({"mode":"bubble","bubble":{"max_velocity":0.25}})");
    EXPECT_TRUE(has(updated.body, R"("max_velocity":0.25)")) << updated.body;
    const auto reset = http.request("POST", path, R"({"mode":"bubble"})");
    EXPECT_TRUE(has(reset.body, R"("max_velocity":0.5)")) << reset.body;

    struct {
        const char* method;
        std::string target;
        const char* body;
        int status;
        std::string text;
    } cases[] = {
        {"POST", path, R"({"mode":"clutch"})", 404,
         "[session #" + s.id + "][device #" + s.arm +
             "] navigation mode 'clutch' is gated (enable the corresponding serialization stage)"},
        {"POST", path, R"({"mode":"Bubble"})", 400, "unexpected_enum"},
        {"POST", path, R"({"mode":"bubble","bubble":{"max_velocity":0}})", 400,
         "max_velocity: must be greater than 0."},
        {"POST", path, R"({"mode":"bubble","bubble":{"engaged":true}})", 404,
         "bubble 'engaged'/'inputs' are gated"},
        {"GET", "/*sarn_grip/0/config/navigation?session=%23" + s.id, "", 400,
         "Device must be an torvik"},
        {"GET", "/*torvik/0/config/navigation", "", 400, "missing session selector"},
        {"GET", route(s.id, "*torvik", "*"), "", 400, ""},
        {"DELETE", route(s.id, "*torvik", "*"), "", 200,
         "[session #" + s.id + "][device #" + s.arm + "] Stopped bubble navigation"},
        {"DELETE", path, "", 200,
         "[session #" + s.id + "][device #" + s.arm + "] Navigation already stopped"},
        {"POST", path, "{}", 200, "Navigation already stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        const auto r = http.request(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_TRUE(has(r.body, c.text)) << r.body;
    }
}

TEST_F(NavigationEndToEnd, WebSocketConfigureEntriesAndTheStages) {
    events_subscriber events(host.ports.events);
    ASSERT_TRUE(events.upgraded);
    auto plain = open_session();
    // Gated clutch: refused, reported as an invalid value, the session flagged.
    ASSERT_TRUE(plain.ws->send(configure(plain.arm, R"({"mode":"clutch"})")));
    const auto invalid = events.next_with("configure.navigation");
    ASSERT_TRUE(invalid) << host.log();
    EXPECT_TRUE(has(*invalid, R"("context":"navigation")")) << *invalid;
    EXPECT_TRUE(has(*invalid, "navigation mode 'clutch' is gated")) << *invalid;
    plain.ws->receive();

    // execute false over WebSocket changes nothing; unreadable bodies are logged.
    ASSERT_TRUE(plain.ws->send(configure(plain.arm, R"({"mode":"bubble","execute":false})")));
    plain.ws->receive();
    ASSERT_TRUE(plain.ws->send(configure(plain.arm, R"({"mode":"Bubble"})")));
    plain.ws->receive();
    EXPECT_TRUE(host.wait_for("For type `modules::navigation::navigation_configure_cmd`"))
        << host.log();
    EXPECT_EQ(http.request("GET", route(plain.id)).status, 404);

    // With the experimental stage, clutch starts; the other session sees no key.
    auto experimental = open_session("/?profile=studio&experimental=true");
    ASSERT_TRUE(experimental.ws->send(configure(experimental.arm, R"({"mode":"clutch"})")));
    const auto clutch = reply_with(*experimental.ws, R"("navigation":{"mode":"clutch")",
                                   k_full);
    ASSERT_TRUE(clutch) << host.log();
    EXPECT_TRUE(has(*clutch, R"("navigation":{"clutch":{"engaged":false)")) << *clutch;
    ASSERT_TRUE(plain.ws->send(k_full));
    const auto other = plain.ws->receive().value_or("");
    EXPECT_FALSE(has(other, "\"navigation\"")) << other;

    // A 3.0 session navigated over HTTP never sees the key.
    ws_client legacy(host.ports.http, "/?profile=legacy");
    ASSERT_TRUE(legacy.upgraded());
    const auto legacy_hello = receive_session_hello(legacy);
    ASSERT_FALSE(legacy_hello.id.empty()) << legacy_hello.text;
    const auto post = http.request("POST", route(legacy_hello.id), R"({"mode":"bubble"})");
    EXPECT_EQ(post.status, 200) << post.body;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(legacy.send("{}"));
        const auto r = legacy.receive().value_or("");
        EXPECT_FALSE(has(r, "navigation")) << r;
    }
}

}  // namespace
}  // namespace korva::test
