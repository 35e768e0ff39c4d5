// Session selectors of HTTP requests and the sessions routes, on a started
// engine: clients open real WebSocket sessions on both session ports, HTTP
// goes through the loopback socket, and the helpers without a route of their
// own answer through test routes put on the service the way modules add theirs.
// build: own translation unit

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "net/server.hpp"
#include "service/manager/http_fixture.hpp"
#include "service/serialization/serial_options_query.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "service/sessions/torvik3.hpp"
#include "sim/torvik3.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

// ctest: one process per test

namespace korva::service {
namespace {

// "?wild=1" and "?amb=1" set the two admissions; "?one=1" resolves the
// selector to its session.
int session_route(const http_context_ptr& ctx) {
    const auto& request = ctx->request;
    sessions::session_selector selector;
    if (const int s = http_manager::parse_session_selector_or_400(
            ctx, selector, request.param("wild") == "1", request.param("amb") == "1");
        s != http_status::ok)
        return s;
    if (request.param("one") != "1") return http_manager::send_ok(ctx, http_status::ok, selector.text);
    std::shared_ptr<sessions::session> session;
    if (const int s = http_manager::get_session_or_404(ctx, selector, session); s != http_status::ok)
        return s;
    return http_manager::send_ok(ctx, http_status::ok, session->id());
}

// The session's one device the path names; "?arm=1" also picks its arm view.
int session_device_route(const http_context_ptr& ctx) {
    sessions::session_selector selector;
    if (const int s = http_manager::parse_session_selector_or_400(ctx, selector, false, false);
        s != http_status::ok)
        return s;
    std::string text;
    devices::device_selector device;
    if (const int s = http_manager::parse_device_selector_or_400(ctx, text, device, true, true);
        s != http_status::ok)
        return s;
    std::shared_ptr<sessions::session> session;
    if (const int s = http_manager::get_session_or_404(ctx, selector, session); s != http_status::ok)
        return s;
    if (ctx->request.param("arm") == "1") {
        std::shared_ptr<sessions::torvik3> view;
        if (const int s = http_manager::get_device_or_404(ctx, session, device, view);
            s != http_status::ok)
            return s;
        return http_manager::send_ok(ctx, http_status::ok, view->device_id());
    }
    if (const int s = http_manager::ensure_device_or_404(ctx, session, device); s != http_status::ok)
        return s;
    return http_manager::send_ok(ctx, http_status::ok, text);
}

std::string ok_body(const std::string& data) {
    return R"({"ok":true,"error":"","data":)" + data + "}";
}
std::string error_body(const std::string& text) {
    return R"({"ok":false,"error":")" + text + R"("})";
}

std::string text_of(const serialization::serial_options& options) {
    std::string text;
    EXPECT_TRUE(core::json::write(options, text).ok());
    return text;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class HttpSessions : public test::engine_http {
protected:
    void SetUp() override {
        sim::torvik3::info info;
        info.model = 1;
        arm.set_info(info);
        more_settings(",\"devices/detection/additional_ports\":[\"" + arm.path() +
                      "\"],\"devices/detection/scan_period_ms\":100");
        engine_http::SetUp();
        auto& routes = manager().service().routes;
        routes.add("GET", "/test/session", session_route);
        routes.add("GET", "/{device_type}/{id_or_index}/test/session_device", session_device_route);
        ASSERT_TRUE(test::eventually(
            [&] { return log.count("ready edge detected -> device_connected_event enqueued") == 1; },
            std::chrono::seconds(60)));
    }
    void TearDown() override {
        clients.clear();
        engine_http::TearDown();
    }

    // A session on the 3.1 port (or the 3.0 one) with this profile; its id.
    std::uint32_t open(const std::string& profile, bool legacy = false) {
        auto c = std::make_unique<test::ws_client>(
            legacy ? ports.http : ports.ws, "/?preview=true&profile=" + profile);
        EXPECT_TRUE(c->upgraded());
        const auto first = c->receive();
        EXPECT_TRUE(first.has_value());
        std::smatch m;
        const std::string text = first.value_or("");
        std::uint32_t id = 0;
        if (std::regex_search(text, m, std::regex(R"re("session_id":(\d+))re")))
            id = static_cast<std::uint32_t>(std::stoul(m[1]));
        EXPECT_NE(id, 0u) << text;
        clients.push_back(std::move(c));
        return id;
    }

    test::log_capture log;
    sim::torvik3 arm;
    std::vector<std::unique_ptr<test::ws_client>> clients;
};

TEST_F(HttpSessions, SessionSelectorsOfARequest) {
    const auto studio = open("studio");
    const auto other = open("studio");
    const auto legacy = open("old", true);
    const auto s = std::to_string(studio);
    const struct {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"/test/session?session=" + s, 200, ok_body('"' + s + '"')},
        {"/test/session", 400, error_body("missing session selector")},
        {"/test/session?wild=1", 200, ok_body(R"("")")},
        {"/test/session?session=%20%20", 400, error_body("empty session selector")},
        {"/test/session?session=-3", 400, error_body("invalid session selector '-3'")},
        {"/test/session?session=all&amb=1", 400,
         error_body("wildcard session selector 'all' is not allowed here")},
        {"/test/session?session=all&wild=1", 200, ok_body(R"("all")")},
        {"/test/session?session=studio", 400,
         error_body("ambiguous session selector 'studio', multiple could match")},
        {"/test/session?session=studio&amb=1", 200, ok_body(R"("studio")")},
        {"/test/session?session_id=0", 400, error_body("wrong session id")},
        {"/test/session?session_id=ab", 400, error_body("invalid session id after '#'")},
        // "0" names no session: refused, never the first session.
        {"/test/session?session=0&wild=1", 400, error_body("wrong session id")},
        {"/test/session?session=%230&wild=1", 400, error_body("wrong session id")},
        {"/test/session?session=:0&one=1", 200, ok_body(s)},
        // Resolving to one session.
        {"/test/session?session=studio&wild=1&one=1", 400,
         error_body("ambiguous session selector 'studio' is not allowed here")},
        {"/test/session?session=studio:-1&one=1", 200, ok_body(std::to_string(other))},
        {"/test/session?session=%23999999&one=1", 404,
         error_body("no session matches selector '#999999'")},
        // A session of the 3.0 port, found by id without an endpoint.
        {"/test/session?session=" + std::to_string(legacy) + "&one=1", 200,
         ok_body(std::to_string(legacy))},
        {"/test/session?session=old:0&one=1", 200, ok_body(std::to_string(legacy))},
        {"/test/session?session=old:1&one=1", 404, error_body("no session matches selector 'old:1'")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = client->get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }

    // The deprecated parameter warns and wins over "session".
    log.clear();
    const auto reply =
        client->get("/test/session?one=1&session_id=" + std::to_string(other) + "&session=" + s);
    EXPECT_EQ(reply.body, ok_body(std::to_string(other)));
    EXPECT_EQ(log.count("'session_id' parameter is deprecated, use 'session' instead"), 1u);
}

TEST_F(HttpSessions, ADeviceOfTheSessionsView) {
    const auto id = std::to_string(open("studio"));
    const std::string q = "?session=" + id;
    const struct {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"/torvik3/0/test/session_device" + q, 200, ok_body(R"("torvik3:0")")},
        {"/torvik3/*/test/session_device" + q, 200, ok_body(R"("torvik3")")},
        {"/torvik3/0A3F/test/session_device" + q, 200, ok_body(R"("torvik3#0A3F")")},
        {"/torvik3/5/test/session_device" + q, 404,
         error_body("no device matches selector 'torvik3:5'")},
        {"/sarn_grip/0/test/session_device" + q, 404,
         error_body("no device matches selector 'sarn_grip:0'")},
        {"/*/*/test/session_device" + q, 400,
         error_body("invalid device selector '*': wildcard family not allowed here")},
        {"/torvik3/0/test/session_device?arm=1&session=" + id, 200, ok_body(R"("0A3F")")},
        {"/torvik3/7/test/session_device?arm=1&session=" + id, 404,
         error_body("no unique 'N5korva7service8sessions7torvik3E' matches 'torvik3:7'")},
        {"/torvik3/0/test/session_device?session=%23999", 404,
         error_body("no session matches selector '#999'")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = client->get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(HttpSessions, SessionListsAndSelections) {
    std::vector<std::uint32_t> ids;
    for (const char* p : {"studio", "hid", "studio", "studio", "other"}) ids.push_back(open(p));
    open("old", true);

    const auto all = client->get("/sessions");
    ASSERT_EQ(all.status, 200);
    EXPECT_EQ(all.body.rfind(R"({"ok":true,"error":"","data":{"session_count":5,)", 0), 0u) << all.body;
    EXPECT_EQ(all.body, client->get("/sessions?session=*").body);

    // Three of five: the three records, and the count of all five.
    const auto three = client->get("/sessions/studio");
    ASSERT_EQ(three.status, 200) << three.body;
    EXPECT_EQ(three.body.rfind(R"({"ok":true,"error":"","data":{"session_count":5,)", 0), 0u);
    EXPECT_EQ(occurrences(three.body, "\"session_id\":"), 3u) << three.body;
    EXPECT_NE(three.body.find("\"session_id\":" + std::to_string(ids[0])), std::string::npos);
    EXPECT_EQ(three.body.find("\"session_id\":" + std::to_string(ids[1])), std::string::npos);
    const auto plain = client->get("/sessions/studio?format=plain");
    EXPECT_EQ(plain.body.rfind(R"({"session_count":5,)", 0), 0u) << plain.body;
    EXPECT_EQ(client->get("/sessions/studio?format=xml").body, error_body("Invalid format"));

    EXPECT_EQ(client->get("/sessions/nobody").status, 404);
    EXPECT_EQ(client->get("/sessions/nobody").body, error_body("session not found"));
    EXPECT_EQ(client->get("/sessions/0").body, error_body("wrong session id"));
    EXPECT_EQ(client->get("/sessions/-1").body, error_body("invalid session selector '-1'"));

    // The 3.0 list, plain by default, whatever the selector.
    const auto old = client->get("/3.0/sessions");
    ASSERT_EQ(old.status, 200);
    EXPECT_EQ(old.body.rfind(R"({"session_count":1,)", 0), 0u) << old.body;
    EXPECT_EQ(client->get("/sessions?endpoint=3.0&session=nobody").body, old.body);
}

TEST_F(HttpSessions, TheDevicesRouteShowsOneSessionsSnapshot) {
    const auto id = open("studio");
    open("studio");
    const auto raw = client->get("/devices?format=json&session=%23" + std::to_string(id));
    ASSERT_EQ(raw.status, 200) << raw.body;
    EXPECT_EQ(raw.header("Content-Type"), "application/json");
    EXPECT_EQ(raw.body.rfind("{\"session_id\":" + std::to_string(id) + ",", 0), 0u) << raw.body;
    EXPECT_NE(raw.body.find("0A3F"), std::string::npos);
    // The wildcard is the listing, as without a selector.
    EXPECT_EQ(client->get("/devices?session=*").body.rfind(R"({"session_id":0,)", 0), 0u);
    EXPECT_EQ(client->get("/devices?session=studio").body,
              error_body("ambiguous session selector 'studio' is not allowed here"));
    EXPECT_EQ(client->get("/devices?session=studio:5").body,
              error_body("no session matches selector 'studio:5'"));
    EXPECT_EQ(client->get("/devices?session=0").body, error_body("wrong session id"));
}

// A session's route options: its own with the request's knobs over them; the
// session keeps its options and nothing is reported.
TEST_F(HttpSessions, SessionRequestOptionsLayTheKnobsOverTheSessions) {
    const auto id = open("studio");
    const auto s = engine::get_instance()->sessions_v3_1()->get_session(id);
    ASSERT_TRUE(s);
    net::http_request request;
    EXPECT_EQ(text_of(serial_options_for_session_request(*s, request)),
              text_of(s->get_serial_options()));

    auto own = s->get_serial_options();
    ASSERT_TRUE(own.preview.enabled);  // from the upgrade query
    ASSERT_FALSE(own.euler.output);
    request.params = {{"euler.output", "true"}, {"euler.order", "zyx"}, {"preview", "TRUE"},
                      {"experimental", "1"}, {"sarn_grip.raw_data", "0"}};
    log.clear();
    const auto options = serial_options_for_session_request(*s, request);
    EXPECT_TRUE(options.preview.enabled);
    EXPECT_TRUE(options.experimental.enabled);
    EXPECT_TRUE(options.euler.output);
    EXPECT_EQ(options.euler.order, core::math::euler_order::ZYX);
    EXPECT_FALSE(options.sarn_grip.extended_data.raw_data);
    EXPECT_EQ(options.transform.nested_shape, own.transform.nested_shape);
    EXPECT_EQ(text_of(s->get_serial_options()), text_of(own));
    EXPECT_EQ(log.count("query knob"), 0u);
}

}  // namespace
}  // namespace korva::service
