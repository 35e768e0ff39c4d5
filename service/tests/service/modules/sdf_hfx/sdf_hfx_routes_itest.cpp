// The SDF HTTP routes of a started engine, over sessions on both ports that
// hold two simulated arms.

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "core/modules.hpp"
#include "core/settings.hpp"
#include "devices/torvik3.hpp"
#include "service/manager/http_config_fixture.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_module.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "support/allocation_hooks.hpp"
#include "support/setting_reset.hpp"

// ctest: one process per test

namespace korva::modules::sdf_hfx {
namespace {

using test::eventually;

struct route_case {
    std::string method, target, body;
    int status;
    std::string reply;  // exact when not empty
};

class SdfRoutes : public test::http_config_rig {
protected:
    SdfRoutes() : http_config_rig({{}, {}}) {}

    void SetUp() override {
        http_config_rig::SetUp();
        if (HasFatalFailure()) return;
        for (const auto& arm : service::engine::get_instance()->devices().torvik3s(false))
            arm_ids.push_back(arm->device_id());
        a = open_holding(false);
        b = open_holding(true);
    }
    // A session holding both arms; its id.
    std::string open_holding(bool legacy) {
        const auto id = std::to_string(open_session("studio", legacy));
        for (const auto* index : {"0", "1"}) {
            const auto target = std::string("/torvik3/") + index + "/config/basis?session=" + id;
            EXPECT_TRUE(eventually([&] { return client->get(target).status == 200; })) << target;
        }
        return id;
    }
    sdf_hfx_module& module() {
        return *core::modules::get_by_type<sdf_hfx_module>();
    }
    std::size_t count(const std::string& session) {
        const auto effects = module().store().try_get_effects(static_cast<std::uint32_t>(std::stoul(session)));
        std::size_t n = 0;
        if (effects)
            for (const auto& [arm, stored] : *effects) n += stored.size();
        return n;
    }
    // The listing's entries as "session arm id".
    static std::vector<std::string> entries(const test::http_reply& reply) {
        std::vector<std::string> out;
        const auto body = body_of(reply);
        const auto* data = body.find("data");
        const auto* objects = (data ? *data : body).find("objects");
        if (!objects) return out;
        for (const auto& e : objects->get_array())
            out.push_back(std::to_string(*e.find("session_id")->get_uint64()) + " " +
                          e.find("devices")->get_array().at(0).get_string() + " " +
                          e.find("id")->get_string());
        std::sort(out.begin(), out.end());
        return out;
    }
    void expect(const std::vector<route_case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
            const auto r = client->request(c.method, c.target, c.body);
            EXPECT_EQ(r.status, c.status) << r.body;
            if (!c.reply.empty()) {
                EXPECT_EQ(r.body, c.reply);
            }
        }
    }
    std::string arm(std::size_t i, const std::string& rest) const {
        return "/torvik3/" + arm_ids.at(i) + "/sdf" + rest;
    }
    // e1 on both arms of both sessions.
    void fill() {
        for (const auto& s : {a, b})
            for (std::size_t i = 0; i < 2; ++i)
                ASSERT_EQ(client->request("POST", arm(i, "/e1?session=%23" + s), "{}").status, 200);
    }

    std::vector<std::string> arm_ids;
    std::string a, b;
};

TEST_F(SdfRoutes, EveryRegistrationReachesItsHandler) {
    EXPECT_EQ(log.count("Initializing SDF-HFX module http routes"), 1u);
    for (const auto* route : {"/{device_type}/{id_or_index}/sdf",
                              "/{device_type}/{id_or_index}/sdf/{hfx_id}", "/sdf"})
        EXPECT_EQ(log.count(std::string("Adding http route: ") + route +
                            " [GET, POST, PATCH, DELETE]"),
                  1u);
    const auto refused = error_body("Device must be an torvik");
    std::vector<route_case> cases;
    for (const auto* method : {"GET", "POST", "PATCH", "DELETE"}) {
        cases.push_back({method, "/sarn_grip/0/sdf", "{}", 400, refused});
        cases.push_back({method, "/sarn_grip/0/sdf/e1", "{}", 400, refused});
    }
    cases.push_back({"GET", "/sdf", "", 200, ok_body(R"({"objects":[]})")});
    cases.push_back({"POST", "/sdf", "{}", 400, error_body("missing session selector")});
    cases.push_back({"PATCH", "/sdf", "{}", 400, error_body("missing session selector")});
    cases.push_back({"DELETE", "/sdf", "", 200, ok_body(R"({"objects":[]})")});
    expect(cases);
}

TEST_F(SdfRoutes, PerDeviceRoutes) {
    const auto q = "?session=%23" + a;
    const auto listing_e1 = [&](std::size_t i) { return a + " " + arm_ids[i] + " e1"; };
    expect({
        {"POST", arm(0, "/e1" + q), R"({"id":"e2"})", 400,
         error_body("hfx_id mismatch: path='e1' body='e2'")},
        {"POST", arm(0, "/e1" + q), "", 400, error_body("no_read_input")},
        {"POST", arm(0, "/e1" + q), "   ", 400, error_body("expected_brace")},
        {"POST", "/torvik3/*/sdf/e1" + q, "{}", 400,
         error_body("ambiguous device selector, multiple could match")},
        {"GET", arm(0, ""), "", 400, error_body("missing session selector")},
        {"GET", arm(0, "?session=*"), "", 400,
         error_body("wildcard session selector '*' is not allowed here")},
        {"GET", "/*/*/sdf" + q, "", 400, error_body("Device must be an torvik")},
        {"GET", arm(0, "?session=%239999"), "", 200, ok_body(R"({"objects":[]})")},
        {"GET", arm(0, q + "&format=xml"), "", 400, error_body("Invalid format")},
    });
    auto r = client->request("POST", arm(0, "/e1" + q), R"({"id":"e1","range":0.5})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(entries(r), std::vector<std::string>{listing_e1(0)});
    ASSERT_EQ(client->request("POST", arm(1, "/e1" + q), "{}").status, 200);
    r = client->get(arm(0, q));
    EXPECT_EQ(entries(r), std::vector<std::string>{listing_e1(0)});
    EXPECT_EQ(r.body.rfind(R"({"ok":true,"error":"","data":{"objects":[)", 0), 0u);
    EXPECT_EQ(client->get(arm(0, q + "&format=plain")).body.rfind(R"({"objects":[)", 0), 0u);
    // Narrowed by id only: an index or the family lists every arm.
    EXPECT_EQ(entries(client->get("/torvik3/0/sdf" + q)).size(), 2u);
    EXPECT_EQ(entries(client->get("/*torvik/*/sdf" + q)).size(), 2u);
    EXPECT_EQ(entries(client->get("/torvik3/" + arm_ids[0] + "/sdf/all" + q)).size(), 1u);
    expect({{"GET", arm(0, "/zz" + q), "", 404,
             error_body("sdf not found (session=#" + a + ", device=" + arm_ids[0] + ", id=zz)")},
            {"PATCH", arm(0, "/zz" + q), "{}", 404,
             error_body("sdf 'zz' not found on device #" + arm_ids[0])}});

    r = client->request("PATCH", arm(0, "/e1" + q), R"({"id":"e2","force_scale":3})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(entries(r), std::vector<std::string>{listing_e1(0)});
    EXPECT_EQ(module().store().get_effect(std::stoul(a), arm_ids[0], "e1").force_scale, 3.f);
    EXPECT_EQ(module().store().get_effect(std::stoul(a), arm_ids[0], "e1").range, 0.5f);

    r = client->request("PATCH", arm(0, q),
                        R"({"mode":"set","objects":[{"id":"e1","force_scale":2},{"id":"zz"}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(log.count("PATCH implies mode=update; ignoring mismatched mode from body"), 1u);
    EXPECT_EQ(module().store().get_effect(std::stoul(a), arm_ids[0], "e1").force_scale, 2.f);

    r = client->request("POST", arm(0, q), R"({"mode":"update","execute":false,"objects":[]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, ok_body(R"({"objects":[]})"));
    EXPECT_EQ(log.count("POST implies mode=set; ignoring mismatched mode from body"), 1u);
    EXPECT_EQ(count(a), 1u);

    expect({{"DELETE", arm(1, "/zz" + q), "", 404,
             error_body("sdf 'zz' not found on device " + arm_ids[1] + " session '#" + a + "'")},
            {"DELETE", arm(1, "/e1"), "", 200, R"({"ok":true,"error":""})"},
            {"DELETE", arm(1, "/e1"), "", 404,
             error_body("sdf 'e1' not found on device " + arm_ids[1] + " session ''")}});
    EXPECT_EQ(count(a), 0u);
}

// Across every session a DELETE that names an effect answers as it does for
// one: 404 when no session held it, 200 when one did. Without an effect id it
// is 200 whatever it found.
TEST_F(SdfRoutes, ADeleteAcrossSessionsOfWhatNoneHoldsIsNotFound) {
    fill();
    const auto done = R"({"ok":true,"error":""})";
    const auto missing = [](const std::string& effect, const std::string& device,
                            const std::string& sessions) {
        return error_body("sdf '" + effect + "' not found on device " + device + " session '" +
                          sessions + "'");
    };
    expect({
        {"DELETE", arm(0, "/nope?session=*"), "", 404, missing("nope", arm_ids[0], "*")},
        {"DELETE", "/torvik3/0/sdf/nope?session=*", "", 404, missing("nope", "", "*")},
        {"DELETE", "/*torvik/*/sdf/nope?session=all", "", 404, missing("nope", "", "all")},
        {"DELETE", arm(1, "/nope"), "", 404, missing("nope", arm_ids[1], "")},
        {"DELETE", arm(0, "/e1?session=*"), "", 200, done},
        {"DELETE", arm(0, "/e1?session=*"), "", 404, missing("e1", arm_ids[0], "*")},
    });
    EXPECT_EQ(count(a), 1u);
    EXPECT_EQ(count(b), 1u);
    expect({
        {"DELETE", "/*torvik/*/sdf/e1?session=*", "", 200, done},
        {"DELETE", "/*torvik/*/sdf/e1?session=*", "", 404, missing("e1", "", "*")},
        {"DELETE", arm(0, "?session=*"), "", 200, done},
    });
    EXPECT_EQ(count(a), 0u);
    EXPECT_EQ(count(b), 0u);
}

TEST_F(SdfRoutes, DeletesClearOnlyTheArmsAndSessionsTheSelectorsName) {
    fill();
    const auto done = R"({"ok":true,"error":""})";
    const auto warnings = log.count("not found");
    // By index: that one arm of the session.
    expect({{"DELETE", "/torvik3/0/sdf?session=%23" + a, "", 200, done}});
    EXPECT_EQ(count(a), 1u);
    EXPECT_EQ(count(b), 2u);
    // By type: the session's arms of that type.
    expect({{"DELETE", "/torvik3/*/sdf/e1?session=%23" + a, "", 200, done},
            {"DELETE", "/torvik3/*/sdf/e1?session=%23" + a, "", 404,
             error_body("sdf 'e1' not found on device  session '#" + a + "'")}});
    EXPECT_EQ(count(a), 0u);
    EXPECT_EQ(count(b), 2u);
    // Every session: sessions without a match are left alone, silently.
    expect({{"DELETE", "/torvik3/1/sdf", "", 200, done}});
    EXPECT_EQ(count(b), 1u);
    EXPECT_EQ(log.count("not found"), warnings + 0u) << "no report for an unmatched session";
    expect({{"DELETE", "/*torvik/*/sdf", "", 200, done}});
    EXPECT_EQ(count(b), 0u);

    // The flat route empties the sessions it names.
    fill();
    expect({{"DELETE", "/sdf?session=%23" + b, "", 200, ok_body(R"({"objects":[]})")}});
    EXPECT_EQ(count(a), 2u);
    EXPECT_EQ(count(b), 0u);
    expect({{"DELETE", "/sdf", "", 200, ok_body(R"({"objects":[]})")}});
    EXPECT_EQ(count(a), 0u);
}

TEST_F(SdfRoutes, FlatRoute) {
    fill();
    EXPECT_EQ(entries(client->get("/sdf")).size(), 4u);
    EXPECT_EQ(entries(client->get("/sdf?session=%23" + b)).size(), 2u);
    const auto q = "?session=%23" + a;
    expect({
        {"POST", "/sdf" + q, R"({"objects":[{"devices":[")" + arm_ids[0] + R"("]}]})", 400,
         error_body("sdf entry has empty 'id'")},
        {"POST", "/sdf" + q, R"({"objects":[{"id":"f"}]})", 400,
         error_body("sdf entry has empty 'devices'")},
        {"POST", "/sdf" + q,
         R"({"objects":[{"id":"f","session_id":7,"devices":[")" + arm_ids[0] + R"(","ZZ"]}]})", 404,
         error_body("device ZZ not found in session " + a)},
        {"POST", "/sdf?session=%239999", R"({"objects":[]})", 200, ok_body(R"({"objects":[]})")},
        {"POST", "/sdf?session=%239999", R"({"objects":[{"id":"f","devices":["A"]}]})", 404,
         error_body("no session matches selector '#9999'")},
        {"PATCH", "/sdf" + q, R"({"objects":[{"id":""}]})", 400,
         error_body("sdf entry has empty 'id'")},
        {"PATCH", "/sdf" + q, R"({"objects":"x"})", 400, error_body("expected_bracket")},
    });
    EXPECT_TRUE(module().store().exists(std::stoul(a), arm_ids[0], "f"));
    ASSERT_EQ(client->request("PATCH", arm(0, "/f" + q), R"({"range":0.5})").status, 200);
    const auto r = client->request(
        "PATCH", "/sdf" + q,
        R"({"objects":[{"devices":[")" + arm_ids[0] + R"("]},{"id":"f","devices":[")" +
            arm_ids[0] + R"("],"transform":{"position":{"x":1}}}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(entries(r).size(), 3u);
    const auto f = module().store().get_effect(std::stoul(a), arm_ids[0], "f");
    EXPECT_EQ(f.range, 1.f);
    EXPECT_EQ(module().store().get_effects(std::stoul(a)).size(), 2u);
}

// Every reading request and a session's reply answer while the tick's lock
// is held: they read the sessions' listings, never the store the tick holds.
TEST_F(SdfRoutes, ListingsAndRepliesAnswerWhileTheTickHoldsTheStore) {
    fill();
    const auto q = "?session=%23" + a;
    const auto held = service::engine::get_instance()->sessions_v3_1()->get_sessions().at(
        static_cast<std::uint32_t>(std::stoul(a)));
    struct reading {
        std::string what;
        std::function<std::string()> answer;  // what the reading found
    };
    const auto listed = [&](const std::string& target) {
        return [this, target] {
            const auto r = client->get(target);
            return std::to_string(r.status) + " " + std::to_string(entries(r).size());
        };
    };
    const std::vector<std::pair<reading, std::string>> cases{
        {{"GET /sdf", listed("/sdf")}, "200 4"},
        {{"GET /sdf of a session", listed("/sdf" + q)}, "200 2"},
        {{"GET of an arm", listed(arm(0, q))}, "200 1"},
        {{"GET of an effect", listed(arm(0, "/e1" + q))}, "200 1"},
        {{"the session's snapshot members",
          [&] {
              service::serialization_plugin::extra_map state, status, config;
              module().contribute_session_full_payload(*held, state, status, config);
              module().contribute_session_streaming_payload(*held, state, status);
              return state["sdf"].str.empty() ? std::string("none") : status["sdf"].str;
          }},
         R"({"count":2})"},
    };
    for (const auto& [c, expected] : cases) {
        SCOPED_TRACE(c.what);
        auto lock = module().store().hold_tick_lock_for_test();
        auto answered = std::async(std::launch::async, c.answer);
        const bool in_time = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        lock.unlock();
        EXPECT_TRUE(in_time) << "waited 30 s for an answer while the tick's lock was held";
        EXPECT_EQ(answered.get(), expected);
    }
}

// A session's set or read costs what that session holds: the same request
// allocates as much whatever another session holds. Counted through the
// sanitizers' allocation hooks, on the thread that handles the request.
TEST_F(SdfRoutes, ASessionsSetsAndReadsCostNothingOfWhatOthersHold) {
#ifndef KORVA_SANITIZER_HOOKS
    GTEST_SKIP() << "counting allocations needs a sanitizer's allocation hooks";
#else
    test::setting_reset reset{{"features/sdf/max_count"}};
    ASSERT_TRUE(core::settings::apply_json("features/sdf/max_count", "128"));
    const auto own = static_cast<std::uint32_t>(std::stoul(a));
    const auto held = service::engine::get_instance()->sessions_v3_1()->get_sessions().at(own);
    const auto twenty = [](const std::string& prefix, std::size_t n) {
        std::string objects = R"({"objects":[)";
        for (std::size_t i = 0; i < n; ++i)
            objects += (i ? "," : "") + fmt::format(R"({{"id":"{}{}","range":0.01}})", prefix, i);
        return objects + "]}";
    };
    // On this thread, as the HTTP thread would run it; the flat route
    // without an effect id.
    const auto handle = [&](const std::string& method, const std::optional<std::string>& effect,
                            std::string body) {
        auto ctx = std::make_shared<net::http_context>(nullptr);
        ctx->request.method = method;
        if (effect) {
            ctx->request.params = {{"device_type", "torvik3"}, {"id_or_index", arm_ids[0]}};
            if (!effect->empty()) ctx->request.params.emplace_back("hfx_id", *effect);
        }
        ctx->request.params.emplace_back("session", "#" + a);
        ctx->request.body = std::move(body);
        if (effect)
            module().handle_http_request(ctx);
        else
            module().handle_flat_http_request(ctx);
        return ctx->response.status;
    };
    const auto flat = R"({"objects":[{"id":"c3","range":0.01,"devices":[")" + arm_ids[0] + R"("]}]})";
    const std::vector<std::pair<std::string, std::function<bool()>>> requests{
        {"POST of the arm's 20", [&] { return handle("POST", "", twenty("c", 20)) == 200; }},
        {"GET of the arm", [&] { return handle("GET", "", "") == 200; }},
        {"GET of one effect", [&] { return handle("GET", "c3", "") == 200; }},
        {"POST of one effect", [&] { return handle("POST", "c3", R"({"range":0.01})") == 200; }},
        {"PATCH of one effect", [&] { return handle("PATCH", "c3", R"({"range":0.01})") == 200; }},
        {"flat POST", [&] { return handle("POST", std::nullopt, flat) == 200; }},
        {"flat PATCH", [&] { return handle("PATCH", std::nullopt, flat) == 200; }},
        {"flat GET of the session", [&] { return handle("GET", std::nullopt, "") == 200; }},
        {"a session entry and the reply's members",
         [&] {
             module().handle_command(held, devices::device_family::torvik, arm_ids[0], 0,
                                     twenty("c", 20));
             service::serialization_plugin::extra_map state, status, config;
             module().contribute_session_full_payload(*held, state, status, config);
             module().contribute_session_streaming_payload(*held, state, status);
             return !state["sdf"].str.empty();
         }},
    };
    // The fewest of a few runs: the log's and the event queue's own growth
    // come and go.
    const auto cost = [&](const std::function<bool()>& request) {
        std::uint64_t fewest = UINT64_MAX;
        for (int run = 0; run < 3; ++run) {
            bool answered = false;
            fewest = std::min(fewest, test::allocations_on_this_thread([&] { answered = request(); }));
            EXPECT_TRUE(answered);
        }
        return fewest;
    };
    std::vector<std::uint64_t> alone;
    for (const auto& [what, request] : requests) alone.push_back(cost(request));
    // The other session: 128 effects on each arm.
    for (std::size_t i = 0; i < 2; ++i)
        ASSERT_EQ(client->request("POST", arm(i, "?session=%23" + b), twenty("o", 128)).status, 200);
    ASSERT_EQ(count(b), 256u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].first);
        EXPECT_LT(cost(requests[i].second), alone[i] + 64)
            << "alone it made " << alone[i] << " allocations";
    }
#endif
}

// The limit is per session and arm: each route that adds effects stops at
// it and answers the refusal naming it; a list past it is refused whole, and
// a flat list that was partly kept says what it kept. What other sessions
// hold on the arm never counts.
TEST_F(SdfRoutes, EveryRouteThatAddsEffectsStopsAtTheSessionsLimit) {
    test::setting_reset reset{{"features/sdf/max_count"}};
    ASSERT_TRUE(core::settings::apply_json("features/sdf/max_count", "2"));
    const auto q = "?session=%23" + a;
    const auto on = [&](const std::string& session, std::size_t i, const std::string& name) {
        return session + " " + arm_ids[i] + " " + name;
    };
    const auto refused = [&](int sent, int would_hold) {
        return error_body("sdf set refused: " + std::to_string(sent) +
                          " SDF(s) sent but the session would hold " +
                          std::to_string(would_hold) + " on arm " + arm_ids[0] +
                          ", past max_count=2");
    };
    std::string five;
    for (int i = 0; i < 5; ++i)
        five += std::string(i ? "," : "") + R"({"id":"f)" + std::to_string(i) +
                R"(","devices":[")" + arm_ids[0] + R"("]})";
    // The flat list keeps what comes before the refusal, and lists it.
    auto r = client->request("POST", "/sdf" + q, R"({"objects":[)" + five + "]}");
    EXPECT_EQ(r.status, 409);
    EXPECT_TRUE(r.body.starts_with(R"({"ok":false,"error":"sdf set partly refused: 2 of 5 SDF(s) )"
                                   R"(kept: the session would hold 3 on arm )" +
                                   arm_ids[0] + R"(, past max_count=2","data":{"objects":[)"))
        << r.body;
    EXPECT_EQ(entries(r), (std::vector<std::string>{on(a, 0, "f0"), on(a, 0, "f1")}));
    expect({{"POST", arm(0, q), R"({"objects":[{"id":"x"},{"id":"y"},{"id":"z"}]})", 409,
             refused(3, 3)},
            {"POST", arm(0, "/x" + q), "{}", 409, refused(1, 3)},
            {"POST", "/sdf" + q, R"({"objects":[{"id":"g","devices":[")" +
                                                     arm_ids[0] + R"("]}]})",
             409, refused(1, 3)},
            {"POST", arm(0, "/f0" + q), "{}", 200, ""}});
    EXPECT_EQ(entries(client->get(arm(0, q))),
              (std::vector<std::string>{on(a, 0, "f0"), on(a, 0, "f1")}));
    r = client->request("POST", arm(1, "/x" + q), "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(entries(r), (std::vector<std::string>{on(a, 1, "x")}));
    EXPECT_EQ(count(a), 3u);

    // Sessions b and c take theirs on the same arm, each by its own limit.
    const auto c = open_holding(false);
    for (const auto& session : {b, c}) {
        SCOPED_TRACE(session);
        const auto qs = "?session=%23" + session;
        r = client->request("POST", "/sdf" + qs,
                            R"({"objects":[{"id":"h","devices":[")" + arm_ids[0] +
                                R"("]},{"id":"i","devices":[")" + arm_ids[0] + R"("]}]})");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(entries(r),
                  (std::vector<std::string>{on(session, 0, "h"), on(session, 0, "i")}));
        expect({{"POST", arm(0, "/j" + qs), "{}", 409, refused(1, 3)}});
    }
    EXPECT_EQ(count(a) + count(b) + count(c), 7u);
}

TEST_F(SdfRoutes, OddIdsAndBodiesAreRefusedOrKeptIntact) {
    const auto q = "?session=%23" + a;
    const std::string long_id(1024, 'k');
    expect({
        {"POST", arm(0, "/e1" + q), R"({"id":")" + long_id + R"("})", 400,
         error_body("hfx_id mismatch: path='e1' body='" + long_id + "'")},
        {"POST", arm(0, "/e1" + q), R"({"range":-1e39})", 400, error_body("parse_number_failure")},
        {"POST", arm(0, "/e1" + q), R"({"shape":{"primitive":"sphere"},"unknown":{"a":[{"b":null}]},"symmetry":null})",
         200, ""},
        {"POST", arm(0, "/e1" + q), R"({"transform":{"position":null}})", 200, ""},
        {"POST", arm(0, "/e1" + q), R"({"force_scale":"big"})", 400,
         error_body("parse_number_failure")},
        {"PATCH", "/sdf" + q, "{", 400, error_body("expected_quote")},
    });
    // Quotes and control bytes in an id travel escaped and come back whole.
    const auto r = client->request(
        "POST", "/sdf" + q,
        R"({"objects":[{"id":"q\"\u0001)" + long_id + R"(","devices":[")" + arm_ids[1] +
            R"("]}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("id":"q\"\u0001)" + long_id + "\""), std::string::npos) << r.body;
    EXPECT_TRUE(module().store().exists(std::stoul(a), arm_ids[1], "q\"\x01" + long_id));
}

}  // namespace
}  // namespace korva::modules::sdf_hfx
