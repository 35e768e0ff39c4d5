// The configuration route frame through test routes on a started engine with
// two simulated arms and a wired grip: extractors, the body's scope over the
// query's, the mount check, and which sessions a write flags.
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/math/basis.hpp"
#include "net/server.hpp"
#include "service/engine/engine.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_config_fixture.hpp"
#include "service/manager/http_config_frame.hpp"
#include "service/serialization/commands/command_data.hpp"
#include "service/sessions/sessions_manager.hpp"

// ctest: one process per test

namespace korva::service {
namespace {

using serialization::commands::v3_1::command_data;

int read_or_400(const http_context_ptr& ctx, command_data& body) {
    return http_manager::read_body_json_or_400(ctx, body);
}

// POST /test/extract/{field}: the field's value as text, or the extractor's 400.
int extract_route(const http_context_ptr& ctx) {
    command_data body;
    if (const int s = read_or_400(ctx, body); s != http_status::ok) return s;
    const auto field = ctx->request.param("field");
    std::string value;
    int s = http_status::ok;
    if (field == "enabled") {
        bool v = false;
        s = http_manager::extract_enabled(ctx, body, v);
        value = v ? "true" : "false";
    } else if (field == "permutation") {
        core::axes v;
        s = http_manager::extract_permutation(ctx, body, v);
        value = core::basis_converter(v, false).permutation_to_string();
    } else if (field == "gain") {
        float v = -1.f;
        s = http_manager::extract_gain(ctx, body, v);
        value = fmt::format("{}", v);
    } else {
        serialization::sessions::v3_1::preset_name v{};
        s = http_manager::extract_preset(ctx, body, v);
        value = std::to_string(static_cast<int>(v));
    }
    if (s != http_status::ok) return s;
    return http_manager::send_ok(ctx, http_status::ok, value);
}

// POST /test/scope?scope=session|device[&fixed=1]: the scope chosen.
int scope_route(const http_context_ptr& ctx) {
    command_data body;
    if (const int s = read_or_400(ctx, body); s != http_status::ok) return s;
    std::optional<sessions::config_scope> scope;
    const auto query = ctx->request.param("scope");
    if (query == "session") scope = sessions::config_scope::session;
    if (query == "device") scope = sessions::config_scope::device;
    if (const int s = http_config::resolve_body_scope_or_400(
            ctx, "POST", ctx->request.param("fixed") != "1", body.scope, scope);
        s != http_status::ok)
        return s;
    const char* name = !scope ? "none" : *scope == sessions::config_scope::device ? "device" : "session";
    return http_manager::send_ok(ctx, http_status::ok, std::string(name));
}

// POST /test/mount?case=N: one of the transforms below, checked.
int mount_check_route(const http_context_ptr& ctx) {
    core::transform t = core::transform::identity();
    const auto which = ctx->request.param("case");
    if (which == "scale") t.scale.y = 0.f;
    if (which == "rotation") t.rotation = glm::quat(0.f, 0.f, 0.f, 0.f);
    if (which == "position") t.position.x = std::numeric_limits<float>::infinity();
    if (const int s = http_config::validate_mount_transform_or_400(ctx, t); s != http_status::ok)
        return s;
    return http_manager::send_ok(ctx);
}

// POST /{device_type}/{id_or_index}/test/written: a device-global write of the
// arms the selector names, announced on "handedness".
int written_route(const http_context_ptr& ctx) {
    std::string text;
    devices::device_selector selector;
    if (const int s = http_manager::parse_device_selector_or_400(ctx, text, selector, true, true);
        s != http_status::ok)
        return s;
    const auto arms = engine::get_instance()->devices().select_devices<devices::torvik3>(selector);
    http_manager::notify_sessions_of_config_change(arms, "handedness");
    return http_manager::send_ok(ctx, http_status::ok, arms.size());
}

// POST /{device_type}/{id_or_index}/test/peer?session=S: session S wrote the
// device's storage; "?none=1" passes no writer.
int peer_route(const http_context_ptr& ctx) {
    std::string text;
    devices::device_selector selector;
    if (const int s = http_manager::parse_device_selector_or_400(ctx, text, selector, true, true);
        s != http_status::ok)
        return s;
    std::shared_ptr<sessions::session> writer;
    if (ctx->request.param("none") != "1") {
        sessions::session_selector which;
        if (const int s = http_manager::parse_session_selector_or_400(ctx, which, false, false);
            s != http_status::ok)
            return s;
        if (const int s = http_manager::get_session_or_404(ctx, which, writer); s != http_status::ok)
            return s;
    }
    http_manager::notify_peer_sessions_of_device_write(writer, selector, "config.mount");
    return http_manager::send_ok(ctx);
}

class ConfigFrame : public test::http_config_rig {
protected:
    ConfigFrame() : http_config_rig({{}, {}}, true) {}
    void SetUp() override {
        http_config_rig::SetUp();
        auto& routes = manager().service().routes;
        routes.add("POST", "/test/extract/{field}", extract_route);
        routes.add("POST", "/test/scope", scope_route);
        routes.add("POST", "/test/mount", mount_check_route);
        routes.add("POST", "/{device_type}/{id_or_index}/test/written", written_route);
        routes.add("POST", "/{device_type}/{id_or_index}/test/peer", peer_route);
    }
    // Each session's updates on `lane` so far.
    std::size_t updates(std::uint32_t session, const std::string& lane) const {
        return session_updates.count(std::to_string(session) + " " + lane);
    }
};

TEST_F(ConfigFrame, ExtractorsScopeAndMountCheck) {
    const struct {
        std::string target, body;
        int status;
        std::string reply;
    } cases[] = {
        {"/test/extract/enabled", R"({"enabled":true,"extra":[1,{"a":2}]})", 200, ok_body(R"("true")")},
        {"/test/extract/enabled", "{}", 400, error_body("missing field: 'enabled'")},
        {"/test/extract/permutation", R"({"permutation":"XZ_Y"})", 200, ok_body(R"("XZ-Y")")},
        {"/test/extract/permutation", R"({"gain":1})", 400, error_body("missing field: 'permutation'")},
        {"/test/extract/gain", R"({"gain":0})", 200, ok_body(R"("0")")},
        {"/test/extract/gain", R"({"scalar":2})", 400, error_body("missing field: 'gain'")},
        {"/test/extract/preset", R"({"preset":"led_front"})", 200, ok_body(R"("3")")},
        {"/test/extract/preset", "{}", 400, error_body("missing field: 'preset'")},
        {"/test/extract/gain", "[]", 400, error_body("expected_brace")},
        {"/test/scope", R"({"scope":"device"})", 200, ok_body(R"("device")")},
        {"/test/scope?scope=session", "{}", 200, ok_body(R"("session")")},
        {"/test/scope?scope=device", R"({"scope":"device"})", 200, ok_body(R"("device")")},
        {"/test/scope", R"({"scope":"unknown"})", 400, error_body("invalid 'scope' in body")},
        // A route that takes no scope ignores the body's, "unknown" too.
        {"/test/scope?fixed=1", R"({"scope":"unknown"})", 200, ok_body(R"("none")")},
        {"/test/scope?fixed=1&scope=session", R"({"scope":"device"})", 200, ok_body(R"("session")")},
        {"/test/mount", "", 200, R"({"ok":true,"error":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        const auto reply = client->request("POST", c.target, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
    }
    const std::string warning =
        "[http] config/mount POST: 'scope' given in both body (1) and query (0) - the body wins; "
        "the query param is deprecated";
    EXPECT_EQ(log.count(warning), 0u);
    const auto both = client->request("POST", "/test/scope?scope=session", R"({"scope":"device"})");
    EXPECT_EQ(both.body, ok_body(R"("device")"));
    EXPECT_EQ(log.count(warning), 1u);

    for (const char* which : {"scale", "rotation", "position"}) {
        SCOPED_TRACE(which);
        const auto reply = client->request("POST", std::string("/test/mount?case=") + which, "");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body.rfind(R"({"ok":false,"error":"invalid mount transform (non-finite, )"
                                   R"(non-unit rotation or ~zero scale axis): transform(pos=)",
                                   0),
                  0u)
            << reply.body;
    }
}

TEST_F(ConfigFrame, ADeviceWriteFlagsEachThreeOneSessionHoldingAWrittenArmOnce) {
    const auto a = open_session("studio");
    const auto b = open_session("studio");
    const auto legacy = open_session("old", true);

    // Both arms, held by both 3.1 sessions: one update each.
    EXPECT_EQ(client->request("POST", "/*torvik/*/test/written", "").body, ok_body("2"));
    ASSERT_TRUE(session_updates.wait_for(std::to_string(b) + " handedness"));
    ASSERT_TRUE(session_updates.wait_for(std::to_string(a) + " handedness"));
    // Nothing matched: nobody.
    EXPECT_EQ(client->request("POST", "/torvik3/0FFF/test/written", "").body, ok_body("0"));
    // A later write proves every earlier one was delivered.
    EXPECT_EQ(client->request("POST", "/torvik3/0/test/written", "").body, ok_body("1"));
    ASSERT_TRUE(session_updates.wait_for(std::to_string(a) + " handedness", 2));
    ASSERT_TRUE(session_updates.wait_for(std::to_string(b) + " handedness", 2));
    EXPECT_EQ(updates(a, "handedness"), 2u);
    EXPECT_EQ(updates(b, "handedness"), 2u);
    EXPECT_EQ(updates(legacy, "handedness"), 0u);
}

TEST_F(ConfigFrame, APeerWriteFlagsTheWritersPeersOnly) {
    const auto writer = open_session("studio");
    const auto peer = open_session("studio");
    const auto legacy = open_session("old", true);
    const auto w = std::to_string(writer);

    const struct {
        std::string target;
        std::size_t peer_updates;  // after this request
    } cases[] = {
        {"/torvik3/0/test/peer?session=" + w, 1},
        // Two arms in the writer's view, a grip, a device it lacks: nobody.
        {"/torvik3/*/test/peer?session=" + w, 1},
        {"/sarn_grip/0/test/peer?session=" + w, 1},
        {"/torvik3/0FFF/test/peer?session=" + w, 1},
        {"/torvik3/1/test/peer?session=" + w, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(client->request("POST", c.target, "").status, 200);
        if (c.peer_updates > updates(peer, "config.mount")) {
            ASSERT_TRUE(session_updates.wait_for(std::to_string(peer) + " config.mount", c.peer_updates));
        }
        EXPECT_EQ(updates(peer, "config.mount"), c.peer_updates);
    }
    EXPECT_EQ(updates(writer, "config.mount"), 0u);
    EXPECT_EQ(updates(legacy, "config.mount"), 0u);

    EXPECT_EQ(client->request("POST", "/torvik3/0/test/peer?none=1", "").status, 200);
    EXPECT_EQ(log.count("Parameter \"writer\" is null."), 1u);
}

}  // namespace
}  // namespace korva::service
