// The version route and its requirement check on a started engine.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "core/version.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/http_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"
#include "support/test_events.hpp"
#include "support/wait.hpp"

// ctest: one process per test

namespace korva::service {
namespace {

std::string build_info() {
    return std::string(R"({"project_name":")") + s_project_name + R"(","project_version":")" +
           s_project_version + R"(","git_branch":")" + s_git_branch + R"(","git_tag":")" +
           s_git_tag + R"(","git_hash":")" + s_git_hash + R"(","git_describe":")" +
           s_git_describe + R"(","build_time":")" + s_build_time + "\"";
}

std::string with_verdict(bool compatible, const std::string& requirement) {
    return build_info() + ",\"compatible\":" + (compatible ? "true" : "false") +
           ",\"required_version\":\"" + requirement + "\"}";
}

class VersionRoute : public test::engine_http {};

TEST_F(VersionRoute, EveryPathTellsTheSameBuild) {
    for (const char* target : {"/", "/version", "/3.0/version", "/3.1/version"}) {
        SCOPED_TRACE(target);
        const auto reply = client->get(target);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, build_info() + "}");
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
    }
    EXPECT_EQ(s_project_version, std::string("3.5.9"));
    EXPECT_EQ(std::string(s_git_hash).size(), 8u);
}

TEST_F(VersionRoute, RequirementsAreCheckedOnlyWithThePreviewMaster) {
    test::setting_reset restore{{"session/serialization/preview/enabled"}};
    const std::string v = s_project_version;
    const struct {
        const char* target;
        int status;
        std::string body;
    } cases[] = {
        {"/version?required_version=%3E%3D3.5.0", 200, build_info() + "}"},
        {"/version?preview=true&required_version=%3E%3D3.5.0", 200, with_verdict(true, ">=3.5.0")},
        {"/version?preview=1&required_version=%3C3.0.0", 200, with_verdict(false, "<3.0.0")},
        {"/version?preview=true&required_version=%7E3.5.0", 200, with_verdict(true, "~3.5.0")},
        {"/version?preview=true&required_version=%7E3", 200, with_verdict(true, "~3")},
        {"/version?preview=true&required_version=%3D3.5", 200, with_verdict(false, "=3.5")},
        {"/version?preview=true&required_version=%3E%3D3.5.9rc1", 200,
         with_verdict(true, ">=3.5.9rc1")},
        {"/version?preview=true&required_version=%20%3E%3D3%20,%20%3C4%20", 200,
         with_verdict(true, " >=3 , <4 ")},
        {"/version?preview=true", 200, build_info() + "}"},
        {"/version?preview=true&required_version=3.5.0", 400,
         R"({"ok":false,"error":"malformed 'required_version': '3.5.0'"})"},
        {"/version?preview=true&required_version=%3E%3D%203.5", 400,
         R"({"ok":false,"error":"malformed 'required_version': '>= 3.5'"})"},
        {"/version?preview=true&required_version=%3E%3D3.5,", 400,
         R"({"ok":false,"error":"malformed 'required_version': '>=3.5,'"})"},
        {"/version?preview=true&required_version=%20%20", 400,
         R"({"ok":false,"error":"malformed 'required_version': '  '"})"},
        {"/version?format=json", 200, R"({"ok":true,"error":"","data":)" + build_info() + "}}"},
        {"/version?format=xml", 400, R"({"ok":false,"error":"Invalid format"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = client->get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    // A query switch overrides the global master both ways.
    ASSERT_TRUE(core::settings::apply_json("session/serialization/preview/enabled", "true"));
    EXPECT_EQ(client->get("/version?required_version=%3E%3D3").body, with_verdict(true, ">=3"));
    EXPECT_EQ(client->get("/version?preview=false&required_version=%3E%3D3").body,
              build_info() + "}");
}

TEST_F(VersionRoute, PostPublishesTheVerdictOnce) {
    test::log_capture log;
    auto& bus = events::event_bus::instance();
    test::event_capture events(bus);
    const auto reply =
        client->request("POST", "/version?preview=true", R"({"required_version":"<3.0.0"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, with_verdict(false, "<3.0.0"));
    ASSERT_TRUE(test::eventually([&] { return events.count("session-version-mismatch") == 1; }));
    const auto seen = events.seen();
    // Other events (the main loop's rate reports) may come between.
    const auto& e = *std::find_if(seen.begin(), seen.end(),
                                  [](const auto& x) { return x.name == "session-version-mismatch"; });
    EXPECT_EQ(e.message, std::string("Version mismatch: required '<3.0.0', actual '") +
                             s_project_version + "'");
    EXPECT_NE(e.envelope.find(R"("session_id":"","profile":"","required_version":"<3.0.0")"),
              std::string::npos)
        << e.envelope;
    EXPECT_EQ(log.count(std::string("[event:session-version-mismatch] Version mismatch: required "
                                    "'<3.0.0', actual '") +
                        s_project_version + "'"),
              1u);
    bool warned = false;
    for (const auto& r : log.records())
        if (r.message.starts_with("[event:session-version-mismatch] Version mismatch"))
            warned = r.severity == core::log::severity::WARNING && r.function == "version";
    EXPECT_TRUE(warned);
    EXPECT_EQ(events.count("session-version-satisfied"), 0u);
}

TEST_F(VersionRoute, PostBodiesAndQueryRequirements) {
    auto& bus = events::event_bus::instance();
    test::event_capture events(bus);
    const struct {
        const char* target;
        const char* body;
        int status;
        std::string reply;
    } cases[] = {
        // An empty body value leaves the query's requirement.
        {"/version?preview=true&required_version=%3E%3D3.5.0", R"({"required_version":""})", 200,
         with_verdict(true, ">=3.5.0")},
        // The body's wins over the query's.
        {"/3.0/version?preview=true&required_version=%3E%3D3.5.0",
         R"({"other":[1],"required_version":"<3"})", 200, with_verdict(false, "<3")},
        {"/version?preview=true", "", 200, build_info() + "}"},
        {"/version?preview=true", "[1]", 400, R"({"ok":false,"error":"expected_brace"})"},
        {"/version?preview=true", R"({"required_version":5})", 400,
         R"({"ok":false,"error":"expected_quote"})"},
        // Without the preview master the body is not even read.
        {"/version", "not json", 200, build_info() + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.body);
        const auto reply = client->request("POST", c.target, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
    }
    // Two checks were published, one of each. A GET publishes nothing: the
    // satisfied POST after it is dispatched after anything the GET published.
    client->get("/version?preview=true&required_version=%3C3");
    client->request("POST", "/version?preview=true", R"({"required_version":">=3"})");
    ASSERT_TRUE(test::eventually([&] { return events.count("session-version-satisfied") == 2; }));
    EXPECT_EQ(events.count("session-version-mismatch"), 1u);
}

}  // namespace
}  // namespace korva::service
