// SDF effects through the loaded library under hostile clients: two
// simulated arms, sessions posting effects to the first arm past their limit,
// squatting it, or flooding it with patches for ids they do not hold, while
// another client drives the second arm over its own session.

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/events_subscriber.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

sim::torvik3::info arm_info(std::uint16_t id) {
    sim::torvik3::info info;
    info.id = id;
    return info;
}

struct identified_arm : sim::torvik3 {
    explicit identified_arm(std::uint16_t id) { set_info(arm_info(id)); }
};

class SdfEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
        for (const auto* arm : {"#1A2B] ready edge detected", "#1A2C] ready edge detected"})
            ASSERT_TRUE(host.wait_for(arm, 1, 60s)) << host.log();
    }

    // A 3.1 session; its id once both arms are in it.
    std::string open_session(std::unique_ptr<ws_client>& ws) {
        ws = std::make_unique<ws_client>(host.ports.ws, "/?profile=e2e");
        const auto hello = receive_session_hello(*ws);
        EXPECT_FALSE(hello.id.empty()) << hello.text;
        for (const auto* arm : {"1A2B", "1A2C"}) {
            const auto target = std::string("/torvik3/") + arm + "/sdf?session=%23" + hello.id;
            EXPECT_TRUE(eventually([&] { return http.get(target).status == 200; })) << target;
        }
        return hello.id;
    }
    static std::string entries(int n, const std::string& prefix, const std::string& devices) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += (i ? "," : "") + std::string(R"({"id":")") + prefix + std::to_string(i) + "\"" +
                   devices + "}";
        return out;
    }
    static std::string sdf_command(const std::string& arm, const std::string& body) {
        return R"({"torvik3":[{"device_id":")" + arm + R"(","commands":{"sdf":)" + body + "}}]}";
    }

    identified_arm own{0x1A2B}, driven{0x1A2C};
    service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {own.path(), driven.path()}};
    http_client http{host.ports.http};
};

// A flat list past the limit answers what it kept; a session's list past it
// is refused whole and the session's reply says so.
TEST_F(SdfEndToEnd, EffectsPostedToAnArmStopAtTheLimitOnEveryPath) {
    std::unique_ptr<ws_client> first, second;
    const auto id = open_session(first);
    const auto other = open_session(second);
    events_subscriber events(host.ports.events);
    ASSERT_TRUE(events.upgraded);
    const auto flat = "/sdf?session=%23" + id;
    const auto posted = http.request(
        "POST", flat,
        R"({"objects":[)" +
            entries(5000, "e", R"(,"devices":["1A2B"],"shape":{"primitive":"sphere"})") + "]}");
    EXPECT_EQ(posted.status, 409);
    const auto kept = "20 of 5000 SDF(s) kept: the session would hold 21 on arm 1A2B, past "
                      "max_count=20";
    EXPECT_TRUE(posted.body.starts_with(
        std::string(R"({"ok":false,"error":"sdf set partly refused: )") + kept +
        R"(","data":{"objects":[)"))
        << posted.body.substr(0, 300);
    EXPECT_EQ(occurrences(posted.body, R"("id":"e)"), 20u);
    // The session command, from a session of its own: refused whole, told
    // in its reply and by the invalid-value event a refused input gets.
    ASSERT_TRUE(
        second->send(sdf_command("1A2B", R"({"objects":[)" + entries(30, "c", "") + "]}")));
    const auto answer = second->receive();
    ASSERT_TRUE(answer);
    const auto why = "30 SDF(s) sent but the session would hold 30 on arm 1A2B, past max_count=20";
    EXPECT_NE(answer->find(std::string(R"("sdf":{"count":0,"refused":[{"error":"sdf set )"
                                       R"(refused: )") +
                           why +
                           R"(","device_id":"1A2B","sent":30,"kept":0,"would_hold":30,)"
                           R"("limit":20}]})"),
              std::string::npos)
        << *answer;
    const auto listed = http.get("/torvik3/1A2B/sdf?session=%23" + id);
    EXPECT_EQ(occurrences(listed.body, R"("id":"e)"), 20u) << listed.body.substr(0, 200);
    EXPECT_EQ(occurrences(http.get("/torvik3/1A2B/sdf?session=%23" + other).body, R"("id":")"),
              0u);
    EXPECT_TRUE(host.wait_for("[event:invalid-value] [session #" + id +
                              "][torvik3 #1A2B] sdf set partly refused: " + kept))
        << host.log();
    EXPECT_TRUE(host.wait_for("[event:invalid-value] [session #" + other +
                              "][torvik3 #1A2B] sdf set refused: " + why))
        << host.log();
    const auto refused = events.next_with(why);
    ASSERT_TRUE(refused) << "no event for the session command's refusal";
    EXPECT_NE(refused->find(R"("name":"invalid-value")"), std::string::npos) << *refused;
    EXPECT_NE(refused->find(R"("field":"objects")"), std::string::npos) << *refused;
    EXPECT_NE(refused->find("[session #" + other + "]"), std::string::npos) << *refused;
}

// Two idle sessions holding their 20 far-away effects on the first arm leave
// room for every other: eight more sessions, each told in its reply, hold
// theirs, and the second arm is served all along.
TEST_F(SdfEndToEnd, EverySessionHoldsItsEffectsOnAnArmWhateverTheOthersHold) {
    std::unique_ptr<ws_client> driving;
    open_session(driving);
    const auto drive = R"({"torvik3":[{"device_id":"1A2C","commands":{"set_cursor_force":)"
                       R"({"vector":{"x":0.01,"y":0,"z":0}}}}]})";
    std::vector<std::unique_ptr<ws_client>> clients(10);
    for (auto& client : clients) {
        const auto id = open_session(client);
        SCOPED_TRACE("session #" + id);
        ASSERT_TRUE(client->send(sdf_command(
            "1A2B", R"({"objects":[)" +
                        entries(20, "s" + id + "-",
                                R"(,"shape":{"primitive":"sphere","parameters":{"r":0.001}},)"
                                R"("transform":{"position":{"x":0.5}},"range":0.001)") +
                        "]}")));
        const auto answer = client->receive();
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->find(R"("sdf":{"count":20})"), std::string::npos) << *answer;
        EXPECT_EQ(answer->find("refused"), std::string::npos) << *answer;
        ASSERT_TRUE(driving->send(drive));
        ASSERT_TRUE(driving->receive());
    }
    const auto all = http.get("/sdf");
    EXPECT_EQ(occurrences(all.body, R"("devices":["1A2B"])"), 200u) << all.body.substr(0, 300);
    EXPECT_EQ(host.log().find("refused"), std::string::npos) << host.log();
    // The second arm's force still goes out, tick after tick.
    const auto before = driven.received(42);
    EXPECT_TRUE(eventually(
        [&] {
            driving->send(drive);
            driving->receive();
            return driven.received(42) >= before + 100;
        },
        60s))
        << "the driven arm's force frames stopped: " << driven.received(42) - before;
}

// A client that repeats a refused set as fast as it is answered: every reply
// tells it, while the events' subscribers and the log hear of it once a second
// at most; the session's refusal on the other arm passes a gate of its own.
TEST_F(SdfEndToEnd, ARepeatedRefusalIsAnsweredEveryTimeAndRaisedOnceASecond) {
    events_subscriber events(host.ports.events);
    ASSERT_TRUE(events.upgraded);
    std::unique_ptr<ws_client> client;
    const auto id = open_session(client);
    const auto tag = "[session #" + id + "][torvik3 #1A2B] ";
    const auto why = "21 SDF(s) sent but the session would hold 21 on arm 1A2B, past max_count=20";
    const auto refused = sdf_command("1A2B", R"({"objects":[)" + entries(21, "r", "") + "]}");
    const auto started = std::chrono::steady_clock::now();
    constexpr int k_sets = 200;
    for (int i = 0; i < k_sets; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(client->send(refused));
        const auto answer = client->receive();
        ASSERT_TRUE(answer);
        ASSERT_NE(answer->find(std::string(R"("refused":[{"error":"sdf set refused: )") + why +
                               "\""),
                  std::string::npos)
            << *answer;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // A taken set answers without it.
    ASSERT_TRUE(client->send(sdf_command("1A2B", R"({"objects":[{"id":"kept"}]})")));
    const auto taken = client->receive();
    ASSERT_TRUE(taken);
    EXPECT_NE(taken->find(R"("sdf":{"count":1})"), std::string::npos) << *taken;
    ASSERT_TRUE(client->send(
        sdf_command("1A2C", R"({"objects":[)" + entries(21, "o", "") + "]}")));
    ASSERT_TRUE(client->receive());
    const auto marker = "[session #" + id + "][torvik3 #1A2C] sdf set refused: ";
    std::size_t raised = 0;
    for (;;) {
        const auto e = events.next_with("sdf set refused: ");
        ASSERT_TRUE(e) << "the other arm's refusal never came as an event";
        if (e->find(marker) != std::string::npos) break;
        EXPECT_NE(e->find(tag + "sdf set refused: " + why), std::string::npos) << *e;
        ++raised;
    }
    // One a second of the time the sets took, on the service's clock.
    EXPECT_GE(raised, 1u);
    EXPECT_LE(static_cast<double>(raised), 1.0 + took.count())
        << k_sets << " sets in " << took.count() << " s";
    ASSERT_TRUE(host.wait_for("[event:invalid-value] " + marker)) << host.log();
    // Each passed event is the only line of its refusal in the log.
    const auto log = host.log();
    EXPECT_EQ(occurrences(log, "[event:invalid-value] " + tag), raised);
    EXPECT_EQ(occurrences(log, ", refusing"), 0u);
}

TEST_F(SdfEndToEnd, AFloodOfPatchesForUnknownIdsIsReportedOnceASecond) {
    std::unique_ptr<ws_client> first, second;
    const auto flooding = open_session(first);
    const auto other = open_session(second);
    events_subscriber events(host.ports.events);
    for (const auto* mode : {"update", "remove"}) {
        const auto flood = sdf_command(
            "1A2B", std::string(R"({"mode":")") + mode + R"(","objects":[)" +
                        entries(2000, "u", "") + "]}");
        for (int m = 0; m < 10; ++m) {
            ASSERT_TRUE(first->send(flood));
            ASSERT_TRUE(first->receive());
        }
    }
    // The other session's own first report marks the end of the flood's.
    ASSERT_TRUE(second->send(sdf_command("1A2B", R"({"mode":"remove","objects":[{"id":"end"}]})")));
    ASSERT_TRUE(second->receive());
    // The other session holds no effect: its session is the store's unknown.
    const auto marker = "session #" + other + " not found";
    ASSERT_TRUE(host.wait_for(marker)) << host.log().substr(0, 2000);
    std::size_t invalid = 0;
    for (;;) {
        const auto e = events.next_with("invalid-value");
        ASSERT_TRUE(e) << "the marker's invalid-value event never came";
        if (e->find(marker) != std::string::npos) break;
        ++invalid;
    }
    // 80,000 patches: a few reports a second at most, not one each.
    EXPECT_LE(invalid, 30u);
    const auto log = host.log();
    EXPECT_LE(occurrences(log, "session #" + flooding), 100u) << log.substr(0, 2000);
}

// A DELETE by index clears the effects of the session's arm at that place and
// leaves the other arm's; each index names its own arm, the same one a set by
// that index reaches, and an index past the session's arms clears nothing.
TEST_F(SdfEndToEnd, ADeleteByIndexClearsOnlyTheSessionsArmAtThatPlace) {
    std::unique_ptr<ws_client> client;
    const auto id = open_session(client);
    const std::vector<std::string> arms{"1A2B", "1A2C"};
    const auto held = [&](const std::string& arm) {
        return occurrences(http.get("/torvik3/" + arm + "/sdf?session=%23" + id).body,
                           R"("id":"on-)" + arm + "\"");
    };
    const auto held_by = [&] {
        std::vector<std::size_t> out;
        for (const auto& arm : arms) out.push_back(held(arm));
        return out;
    };
    for (const auto& arm : arms) {
        ASSERT_TRUE(client->send(sdf_command(arm, R"({"objects":[{"id":"on-)" + arm + R"("}]})")));
        ASSERT_TRUE(client->receive());
    }
    ASSERT_EQ(held_by(), (std::vector<std::size_t>{1, 1}));
    const auto at = [&](std::size_t index) {
        return "/torvik3/" + std::to_string(index) + "/sdf?session=%23" + id;
    };
    const auto past = http.request("DELETE", at(2), "");
    EXPECT_EQ(past.body,
              R"({"ok":false,"error":"no arm at index 2 in session )" + id +
                  R"x(, which holds 2 arm(s)"})x");
    EXPECT_EQ(held_by(), (std::vector<std::size_t>{1, 1}));
    // Index 0 clears one arm alone, index 1 the other.
    auto cleared = http.request("DELETE", at(0), "");
    EXPECT_EQ(cleared.status, 200) << cleared.body;
    const auto after_first = held_by();
    ASSERT_EQ(after_first[0] + after_first[1], 1u) << "index 0 cleared both arms or neither";
    const auto& second = after_first[0] == 1 ? arms[0] : arms[1];
    cleared = http.request("DELETE", at(1), "");
    EXPECT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_EQ(held_by(), (std::vector<std::size_t>{0, 0}));
    // A set by index 1 lands on the arm that index cleared.
    const auto posted =
        http.request("POST", at(1), R"({"objects":[{"id":"on-)" + second + R"("}]})");
    EXPECT_EQ(posted.status, 200) << posted.body;
    EXPECT_EQ(held(second), 1u) << second;
}

// Two sessions each hold the effect "e" on both arms, which are Torvik3Xs.
// Every form of a DELETE names, in each session it reaches, the arms it names
// there: an index the session's arm at that place, a type or the family every
// arm of the session, whichever model; an id that arm.
TEST_F(SdfEndToEnd, EveryDeleteFormClearsTheArmsItNamesInTheSessionsItNames) {
    std::array<std::unique_ptr<ws_client>, 2> clients;
    const std::array<std::string, 2> ids{open_session(clients[0]), open_session(clients[1])};
    const std::vector<std::string> arms{"1A2B", "1A2C"};
    const auto held = [&](std::size_t s, const std::string& arm) {
        const auto listed = http.get("/torvik3/" + arm + "/sdf?session=%23" + ids[s]).body;
        return occurrences(listed, R"("id":"e")") == 1;
    };
    const auto fill = [&] {
        ASSERT_EQ(http.request("DELETE", "/sdf", "").status, 200);
        for (std::size_t s = 0; s < 2; ++s)
            for (const auto& arm : arms) {
                ASSERT_TRUE(clients[s]->send(sdf_command(arm, R"({"objects":[{"id":"e"}]})")));
                ASSERT_TRUE(clients[s]->receive());
                ASSERT_TRUE(held(s, arm)) << "session #" << ids[s] << " " << arm;
            }
    };
    ASSERT_NO_FATAL_FAILURE(fill());
    // Each session's arms in the order it took them, as a PATCH by index
    // that changes nothing lists them.
    std::array<std::vector<std::string>, 2> order;
    for (std::size_t s = 0; s < 2; ++s)
        for (const auto* index : {"0", "1"}) {
            const auto listed = http.request(
                "PATCH", std::string("/torvik3/") + index + "/sdf?session=%23" + ids[s],
                R"({"mode":"update","objects":[]})");
            for (const auto& arm : arms)
                if (listed.body.find(R"("devices":[")" + arm + "\"]") != std::string::npos)
                    order[s].push_back(arm);
            ASSERT_EQ(order[s].size(), std::string(index) == "0" ? 1u : 2u) << listed.body;
        }
    // What a session keeps: "both", "none", "place N" (its arm at index N)
    // or an arm's id.
    const auto kept = [&](std::size_t s, const std::string& what) {
        if (what == "both") return arms;
        if (what == "none") return std::vector<std::string>{};
        if (what.starts_with("place "))
            return std::vector<std::string>{order[s][what.back() == '0' ? 0 : 1]};
        return std::vector<std::string>{what};
    };
    const struct {
        std::string target;  // "{1}" and "{2}" stand for the sessions' ids
        std::string first, second;
    } cases[] = {
        // No session, "*" and "all" are every session.
        {"/torvik3/0/sdf", "place 1", "place 1"},
        {"/torvik3/0/sdf?session=*", "place 1", "place 1"},
        {"/torvik3x/0/sdf?session=*", "place 1", "place 1"},
        {"/*torvik/1/sdf?session=all", "place 0", "place 0"},
        {"/torvik3/*/sdf", "none", "none"},
        {"/torvik3/*/sdf?session=all", "none", "none"},
        {"/*torvik/*/sdf", "none", "none"},
        {"/torvik3/1A2B/sdf", "1A2C", "1A2C"},
        {"/torvik3/0/sdf/e", "place 1", "place 1"},
        // One session.
        {"/torvik3/0/sdf?session=%23{1}", "place 1", "both"},
        {"/torvik3x/1/sdf/e?session=%23{2}", "both", "place 0"},
        {"/torvik3/*/sdf?session=%23{2}", "both", "none"},
        {"/pellan/*/sdf/e?session=%23{1}", "none", "both"},
        {"/torvik3/1A2C/sdf?session=%23{1}", "1A2B", "both"},
    };
    for (const auto& c : cases) {
        auto target = c.target;
        for (std::size_t s = 0; s < 2; ++s)
            if (const auto at = target.find("{" + std::to_string(s + 1) + "}");
                at != std::string::npos)
                target.replace(at, 3, ids[s]);
        SCOPED_TRACE(target);
        ASSERT_NO_FATAL_FAILURE(fill());
        const auto reply = http.request("DELETE", target, "");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"ok":true,"error":""})");
        for (std::size_t s = 0; s < 2; ++s) {
            std::vector<std::string> now;
            for (const auto& arm : arms)
                if (held(s, arm)) now.push_back(arm);
            auto wanted = kept(s, s == 0 ? c.first : c.second);
            std::sort(wanted.begin(), wanted.end());
            EXPECT_EQ(now, wanted) << "session #" << ids[s] << " of arms in order "
                                   << order[s][0] << ", " << order[s][1];
        }
    }
}

}  // namespace
}  // namespace korva::test
