// The mount, mount pivot and state transform routes on a started engine with
// a simulated arm and a wired grip.
// build: own translation unit

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/settings.hpp"
#include "service/manager/http_config_fixture.hpp"

// ctest: one process per test

namespace korva::test {
namespace {

constexpr const char* k_ready = "ready edge detected -> device_connected_event enqueued";

const std::string k_identity =
    R"({"transform":{"position":{"x":0,"y":0,"z":0},"rotation":{"w":1,"x":0,"y":0,"z":0},)"
    R"("scale":{"x":1,"y":1,"z":1}}})";

// With the preview master and euler.output on, the rotation also carries Euler angles.
const std::string k_identity_with_euler =
    R"({"transform":{"position":{"x":0,"y":0,"z":0},"rotation":{"w":1,"x":0,"y":0,"z":0,)"
    R"("euler":{"x":0,"y":0,"z":0}},"scale":{"x":1,"y":1,"z":1}}})";

std::string transform_data(const std::string& position, const std::string& rotation,
                           const std::string& scale) {
    return R"({"transform":{"position":)" + position + R"(,"rotation":)" + rotation +
           R"(,"scale":)" + scale + "}}";
}

// A transform's text form, as the invalid-transform replies quote it.
std::string transform_text(const std::string& position, const std::string& rotation,
                           const std::string& scale) {
    return "transform(pos=vec3(" + position + "), rot=quat(" + rotation + "), scale=vec3(" +
           scale + "))";
}

struct route_case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string reply;  // the whole reply body; empty: not compared
};

// The number at `path` inside the reply's "data"; NaN when it is not there.
double number_at(const std::string& body, std::initializer_list<std::string_view> path) {
    core::json::value v;
    if (!core::json::read(body, v).ok()) return std::numeric_limits<double>::quiet_NaN();
    const core::json::value* at = v.find("data");
    for (const auto key : path) {
        if (at == nullptr || !at->is_object()) return std::numeric_limits<double>::quiet_NaN();
        at = at->find(key);
    }
    return at && at->is_number() ? at->get_number() : std::numeric_limits<double>::quiet_NaN();
}

class MountRoutes : public http_config_rig {
protected:
    MountRoutes() : http_config_rig({{}}, true) {}

    void expect(const std::vector<route_case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
            const auto reply = client->request(c.method, c.target, c.body);
            EXPECT_EQ(reply.status, c.status) << reply.body;
            if (!c.reply.empty()) {
                EXPECT_EQ(reply.body, c.reply);
            }
        }
    }

    // The marker holds the arm too, so a device-scope write flags its lanes as well.
    void flush_updates(std::uint32_t marker) { flush_events(std::to_string(marker)); }
    std::size_t updates(std::uint32_t session, const std::string& lane) const {
        return session_updates.count(std::to_string(session) + " " + lane);
    }
    // How many announcements of the mount and of the trigger mode `session` has had.
    void expect_lanes(std::uint32_t session, std::size_t mount, std::size_t mode) const {
        EXPECT_EQ(updates(session, "config.mount"), mount) << "session " << session;
        EXPECT_EQ(updates(session, "config.body_orientation"), mode) << "session " << session;
    }
    // An arm that timed out would come back as a new instance, which the
    // session managers announce themselves: the counts would no longer tell
    // the routes' own announcements.
    bool arms_stayed() const {
        for (const auto& m : log.messages())
            if (m.starts_with("[torvik3 #") && m.find("protocol timeout") != std::string::npos)
                return false;
        return true;
    }
};

const std::string k_shifted = transform_data(
    R"({"x":0.25,"y":0,"z":0})", R"({"w":0,"x":1,"y":0,"z":0})", R"({"x":1,"y":1,"z":1})");
const std::string k_shifted_body =
    R"({"transform":{"position":{"x":0.25,"y":0,"z":0},"rotation":{"w":0,"x":1,"y":0,"z":0}}})";

TEST_F(MountRoutes, SessionMountIsReadSetPatchedAndReset) {
    const auto s1 = std::to_string(open_session("studio"));
    const auto s2 = std::to_string(open_session("plain", false, "x=1"));
    const std::string arm = "/torvik3/0/config/mount";
    const std::string on1 = arm + "?session=" + s1;
    const std::string invalid =
        "invalid mount transform (non-finite, non-unit rotation or ~zero scale axis): ";
    expect({
        {"GET", on1, "", 200, ok_body(k_identity)},
        {"GET", on1 + "&euler.output=true", "", 200, ok_body(k_identity_with_euler)},
        {"GET", arm + "?session=" + s2 + "&euler.output=true", "", 200, ok_body(k_identity)},
        {"GET", on1 + "&format=plain", "", 200, k_identity},
        {"POST", on1, k_shifted_body, 200, ok_body(k_shifted)},
        {"GET", on1, "", 200, ok_body(k_shifted)},
        // A PATCH keeps what it does not give.
        {"PATCH", on1, R"({"transform":{"scale":{"x":2,"y":2,"z":2}}})", 200,
         ok_body(transform_data(R"({"x":0.25,"y":0,"z":0})", R"({"w":0,"x":1,"y":0,"z":0})",
                                R"({"x":2,"y":2,"z":2})"))},
        // Refused before anything is written.
        {"POST", on1, R"({"transform":{"scale":{"x":0,"y":1,"z":1}}})", 400,
         error_body(invalid + transform_text("0.000, 0.000, 0.000", "1.000, 0.000, 0.000, 0.000",
                                             "0.000, 1.000, 1.000"))},
        {"POST", on1, R"({"transform":{"rotation":{"w":2,"x":0,"y":0,"z":0}}})", 400,
         error_body(invalid + transform_text("0.000, 0.000, 0.000", "2.000, 0.000, 0.000, 0.000",
                                             "1.000, 1.000, 1.000"))},
        {"PATCH", on1, R"({"transform":{"rotation":{"w":0,"x":0,"y":0,"z":0}}})", 400,
         error_body(invalid + transform_text("0.250, 0.000, 0.000", "0.000, 0.000, 0.000, 0.000",
                                             "2.000, 2.000, 2.000"))},
        {"POST", on1, R"({"transform":{"position":{"x":1e39,"y":0,"z":0}}})", 400,
         error_body("parse_number_failure")},
        {"GET", on1, "", 200,
         ok_body(transform_data(R"({"x":0.25,"y":0,"z":0})", R"({"w":0,"x":1,"y":0,"z":0})",
                                R"({"x":2,"y":2,"z":2})"))},
        {"POST", on1, "{}", 400, error_body("missing field: 'transform'")},
        {"PATCH", on1, R"({"scope":"session"})", 400, error_body("missing field: 'transform'")},
        {"POST", on1, "[", 400, error_body("expected_brace")},
        {"POST", arm, k_shifted_body, 400,
         error_body("missing session selector (required unless scope=device)")},
        {"GET", arm, "", 400,
         error_body("missing session selector (required unless scope=device)")},
        {"PATCH", arm, k_shifted_body, 400, error_body("missing session selector")},
        {"GET", arm + "?session=studio", "", 400,
         error_body("ambiguous session selector 'studio' is not allowed here")},
        {"GET", "/torvik3/*/config/mount?session=" + s1, "", 400,
         error_body("ambiguous device selector, multiple could match")},
        {"GET", "/torvik3/0FFF/config/mount?session=" + s1, "", 404,
         error_body("no device matches selector 'torvik3#0FFF'")},
        {"GET", "/torvik3/0FFF/config/mount?session=" + s1 + "&preview=true&scope=session", "", 404,
         error_body("no value for selector 'torvik3#0FFF'")},
        {"GET", on1 + "&preview=true&scope=Device", "", 400,
         error_body("invalid 'scope': 'Device'")},
        {"POST", on1 + "&preview=true", R"({"scope":"unknown","transform":{}})", 400,
         error_body("invalid 'scope' in body")},
        {"PATCH", on1 + "&preview=true&scope=device", R"({"transform":{}})", 400,
         error_body(
             "'scope': 'device' is not supported on PATCH - POST the full transform instead")},
        {"PATCH", on1 + "&preview=true", R"({"scope":"device","transform":{}})", 400,
         error_body(
             "'scope': 'device' is not supported on PATCH - POST the full transform instead")},
        {"DELETE", on1, "", 200, ok_body(k_identity)},
        {"GET", on1, "", 200, ok_body(k_identity)},
        // With preview off a scope in the query or the body is not read.
        {"POST", on1 + "&scope=device", R"({"scope":"device",)" + k_shifted_body.substr(1), 200,
         ok_body(k_shifted)},
        {"POST", on1, R"({"scope":"unknown","transform":{}})", 200, ok_body(k_identity)},
        {"POST", arm + "?scope=device", R"({"scope":"device",)" + k_shifted_body.substr(1), 400,
         error_body("missing session selector (required unless scope=device)")},
        // The body's scope wins over the query's.
        {"POST", on1 + "&preview=true&scope=device",
         R"({"scope":"session",)" + k_shifted_body.substr(1), 200, ok_body(k_shifted)},
        {"GET", on1, "", 200, ok_body(k_shifted)},
    });
    // Neither write reached the arm, which has reported no mount: the session
    // sees the identity, the device-global read nothing.
    EXPECT_EQ(client->get(on1 + "&preview=true&scope=device").body, ok_body(k_identity));
    EXPECT_EQ(client->get(arm + "?preview=true&scope=device").body,
              error_body("no device mount orientation available yet"));
    EXPECT_EQ(log.count("[http] config/mount POST: 'scope' given in both body (0) and query (1) - "
                        "the body wins; the query param is deprecated"),
              1u);

    // Resets without a session reach every session of the endpoint.
    const std::string grip = "/sarn_grip/0/config/mount";
    expect({
        {"POST", arm + "?session=" + s2, k_shifted_body, 200, ok_body(k_shifted)},
        {"POST", grip + "?session=" + s1, k_shifted_body, 200, ok_body(k_shifted)},
        {"DELETE", arm, "", 200, ok_body(k_identity)},
        {"GET", on1, "", 200, ok_body(k_identity)},
        {"GET", arm + "?session=" + s2, "", 200, ok_body(k_identity)},
        {"GET", grip + "?session=" + s1, "", 200, ok_body(k_shifted)},
        {"DELETE", "/torvik3/0FFF/config/mount", "", 200, ok_body(k_identity)},
        {"DELETE", "/torvik3/0FFF/config/mount?session=" + s1, "", 404,
         error_body("no device matches selector 'torvik3#0FFF'")},
        {"POST", on1, k_shifted_body, 200, ok_body(k_shifted)},
        {"DELETE", "/*/*/config/mount?session=" + s1, "", 200, ok_body(k_identity)},
        {"GET", on1, "", 200, ok_body(k_identity)},
        {"GET", grip + "?session=" + s1, "", 200, ok_body(k_identity)},
    });
}

TEST_F(MountRoutes, MountPivotIsAnExperimentalRouteOfOneArm) {
    const auto s1 = std::to_string(open_session("studio"));
    const auto s2 = std::to_string(open_session("plain", false, "x=1"));
    const std::string pivot = "/torvik3/0/config/mount/pivot";
    const std::string on1 = pivot + "?session=" + s1;
    const std::string point = R"({"position":{"x":0.125,"y":0.25,"z":0.5}})";
    expect({
        // Off, the route answers as if it did not exist.
        {"GET", pivot, "", 404, error_body("not found")},
        {"GET", pivot + "?experimental=true", "", 400, error_body("missing session selector")},
        {"GET", pivot + "?session=" + s2, "", 404, error_body("not found")},
        {"GET", pivot + "?session=" + s2 + "&experimental=true", "", 200, ok_body("{}")},
        {"GET", on1 + "&experimental=false", "", 404, error_body("not found")},
        {"GET", "/sarn_grip/0/config/mount/pivot?session=" + s1, "", 404, error_body("not found")},
        {"GET", "/torvik3/0FFF/config/mount/pivot?session=" + s1, "", 404,
         error_body("no device matches selector 'torvik3#0FFF'")},
        {"GET", pivot + "?session=studio", "", 400,
         error_body("ambiguous session selector 'studio', multiple could match")},
        {"GET", on1, "", 200, ok_body("{}")},
        {"POST", on1, point, 200, ok_body(point)},
        {"GET", on1, "", 200, ok_body(point)},
        {"GET", on1 + "&format=plain", "", 200, point},
        {"GET", on1 + "&format=xml", "", 400, error_body("Invalid format")},
        {"POST", on1, "[", 400, error_body("expected_brace")},
        {"POST", on1, R"({"position":null})", 200, ok_body("{}")},
        {"GET", on1, "", 200, ok_body("{}")},
        {"POST", on1, point, 200, ok_body(point)},
        {"DELETE", on1, "", 200, ok_body("{}")},
        {"DELETE", on1, "", 200, ok_body("{}")},
        {"POST", on1, "{}", 200, ok_body("{}")},
        {"POST", on1, point, 200, ok_body(point)},
    });
    // A point that leaves the float range once in the session's spaces is
    // refused and the held pivot stays.
    const std::string tiny = R"({"transform":{"scale":{"x":1e-10,"y":1e-10,"z":1e-10}}})";
    expect({
        {"POST", "/torvik3/0/state/transform?session=" + s1, tiny, 200, ""},
        {"POST", on1, R"({"position":{"x":1e30,"y":0,"z":0}})", 400,
         error_body("invalid field: 'position'")},
        {"DELETE", "/torvik3/0/state/transform?session=" + s1, "", 200, ok_body(k_identity)},
        {"GET", on1, "", 200, ok_body(point)},
    });
}

// The arm reports a mount in inkwell mode at attach, and both session managers
// have announced that first report before a session opens: later mount lanes
// come from the routes alone.
class ReportedMount : public MountRoutes {
protected:
    ReportedMount() { arms[0]->set_imu_mount(1, {0.5f, 0.5f, 0.5f, 0.5f}, {0.f, 0.f, -9.8f}); }
    void SetUp() override {
        MountRoutes::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(eventually([&] {
            return log.count("device mount rotation of a new device instance announced") >= 2;
        }));
        // The calibration the arm reports after attach arms a re-capture of
        // its mount; once a mount answer has used it, a later host write is
        // not taken for a re-capture that moved the mount.
        ASSERT_TRUE(eventually([&] {
            const auto m = log.messages();
            const auto has = [](const char* text) {
                return [text](const std::string& line) {
                    return line.find(text) != std::string::npos;
                };
            };
            const auto calibrated = std::find_if(
                m.begin(), m.end(), has("calibration recorded - refreshing orientation caches"));
            return std::any_of(calibrated, m.end(), has("0xE4 mount reference: "));
        }));
    }
};

TEST_F(ReportedMount, DeviceScopeMountThroughASessionTellsItsPeers) {
    const auto a = open_session("studio");
    const auto b = open_session("hid");
    const auto legacy = open_session("old", true);
    const auto marker = open_session("marker");
    const std::string arm = "/torvik3/0/config/mount";
    const std::string on_a = arm + "?session=" + std::to_string(a) + "&preview=true";
    expect({
        {"GET",
         "/sarn_grip/0/config/mount?session=" + std::to_string(a) + "&preview=true&scope=device",
         "", 422, error_body("device does not support mount storage")},
        {"POST", "/sarn_grip/0/config/mount?session=" + std::to_string(a) + "&preview=true",
         R"({"scope":"device","transform":{}})", 422,
         error_body("device does not support mount storage")},
    });
    flush_updates(marker);
    EXPECT_TRUE(arms_stayed()) << "an arm timed out and came back";
    EXPECT_EQ(updates(a, "config.mount"), 0u);
    EXPECT_EQ(updates(b, "config.mount"), 0u);

    // Only the rotation is stored; the reply is what was posted.
    const std::string quarter = R"({"w":0.70710677,"x":0,"y":0,"z":0.70710677})";
    const std::string posted =
        transform_data(R"({"x":0.5,"y":0,"z":0})", quarter, R"({"x":1,"y":1,"z":1})");
    const auto write = client->request(
        "POST", on_a + "&scope=session",
        R"({"scope":"device","transform":{"position":{"x":0.5,"y":0,"z":0},"rotation":)" + quarter +
            "}}");
    EXPECT_EQ(write.status, 200) << write.body;
    EXPECT_EQ(write.body, ok_body(posted));
    EXPECT_EQ(log.count("[http] config/mount POST: 'scope' given in both body (1) and query (0) - "
                        "the body wins; the query param is deprecated"),
              1u);
    flush_updates(marker);
    EXPECT_TRUE(arms_stayed()) << "an arm timed out and came back";
    // The writer announced its own write; the peer notification skipped it.
    // The arm was in inkwell mode, so the mode's lane goes out as well.
    expect_lanes(a, 1, 1);
    expect_lanes(b, 1, 1);
    // The 3.0 manager's sessions are not the writer's peers.
    expect_lanes(legacy, 0, 0);

    const auto stored = client->get(on_a + "&scope=device");
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_NEAR(number_at(stored.body, {"transform", "rotation", "w"}), 0.70710677, 1e-4)
        << stored.body;
    EXPECT_NEAR(number_at(stored.body, {"transform", "rotation", "z"}), 0.70710677, 1e-4)
        << stored.body;
    EXPECT_EQ(number_at(stored.body, {"transform", "position", "x"}), 0.0) << stored.body;
    EXPECT_EQ(client->get(arm + "?preview=true&scope=device").status, 200);

    // Now in host-write mode: a second write changes no mode.
    EXPECT_EQ(client->request("DELETE", on_a + "&scope=device").body, ok_body(k_identity));
    flush_updates(marker);
    EXPECT_TRUE(arms_stayed()) << "an arm timed out and came back";
    expect_lanes(a, 2, 1);
    expect_lanes(b, 2, 1);
    const auto reset = client->get(on_a + "&scope=device");
    EXPECT_NEAR(number_at(reset.body, {"transform", "rotation", "w"}), 1.0, 1e-4) << reset.body;
}

// A second arm, without 0xE4 (firmware 7.6), detected after the first so that
// it comes second in the devices manager's order.
class DeviceGlobalMount : public ReportedMount {
protected:
    void SetUp() override {
        ReportedMount::SetUp();
        if (HasFatalFailure()) return;
        auto late = std::make_unique<sim::torvik3>();
        sim::torvik3::info info;
        info.model = 1;
        info.id = 0x0B40;
        info.uuid[0] = 0x77;
        info.fw_major = 7;
        info.fw_minor = 6;
        late->set_info(info);
        std::string ports;
        for (const auto& a : arms) ports += "\"" + a->path() + "\",";
        ports += "\"" + late->path() + "\",\"" + wired_grip->path() + "\"";
        arms.push_back(std::move(late));
        const auto before = log.count(k_ready);
        ASSERT_TRUE(
            core::settings::apply_json("devices/detection/additional_ports", "[" + ports + "]"));
        ASSERT_TRUE(
            eventually([&] { return log.count(k_ready) > before; }, std::chrono::seconds(60)));
    }
};

TEST_F(DeviceGlobalMount, WritesEveryArmAndAnnouncesTheArmsWrittenBeforeARefusal) {
    const auto a = open_session("studio");
    const auto marker = open_session("marker");
    const std::string reason =
        "IMU-orientation (0xE4) requires firmware >= 7.7, device reports 7.6";
    const std::string quarter = R"({"w":0.70710677,"x":0.70710677,"y":0,"z":0})";
    const std::string posted =
        transform_data(R"({"x":0,"y":0,"z":0})", quarter, R"({"x":1,"y":1,"z":1})");
    expect({
        {"GET", "/torvik3/0B40/config/mount?preview=true&scope=device", "", 422,
         error_body(reason)},
        {"POST", "/torvik3/0B40/config/mount?preview=true&scope=device", R"({"transform":{}})", 422,
         error_body(reason)},
        {"POST", "/torvik3/0A3F/config/mount?preview=true&scope=device", "{}", 400,
         error_body("missing field: 'transform'")},
        {"POST", "/torvik3/0A3F/config/mount?preview=true",
         R"({"scope":"device","transform":{"scale":{"x":0,"y":0,"z":0}}})", 400,
         error_body("invalid mount transform (non-finite, non-unit rotation or ~zero scale "
                    "axis): " +
                    transform_text("0.000, 0.000, 0.000", "1.000, 0.000, 0.000, 0.000",
                                   "0.000, 0.000, 0.000"))},
        {"POST", "/torvik3/*/config/mount?preview=true&scope=device", R"({"transform":{}})", 400,
         error_body("ambiguous device selector, multiple could match")},
        {"POST", "/torvik3/0FFF/config/mount?preview=true&scope=device", R"({"transform":{}})", 404,
         error_body("no device matches selector 'torvik3#0FFF'")},
        {"POST", "/torvik3/0A3F/config/mount?preview=true&scope=device",
         R"({"transform":{"rotation":)" + quarter + "}}", 200, ok_body(posted)},
    });
    EXPECT_GE(
        log.count("IMU-orientation (0xE4) not supported by the device firmware; request rejected"),
        1u);
    flush_updates(marker);
    EXPECT_TRUE(arms_stayed()) << "an arm timed out and came back";
    expect_lanes(a, 1, 1);
    const auto stored = client->get("/torvik3/0A3F/config/mount?preview=true&scope=device");
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_NEAR(number_at(stored.body, {"transform", "rotation", "w"}), 0.70710677, 1e-4);

    // Every arm in the manager's order: the first is reset, the second refuses.
    const auto reset =
        client->request("DELETE", "/torvik3/*/config/mount?preview=true&scope=device");
    EXPECT_EQ(reset.status, 422);
    EXPECT_EQ(reset.body, error_body(reason));
    flush_updates(marker);
    EXPECT_TRUE(arms_stayed()) << "an arm timed out and came back";
    expect_lanes(a, 2, 1);
    const auto after = client->get("/torvik3/0A3F/config/mount?preview=true&scope=device");
    EXPECT_NEAR(number_at(after.body, {"transform", "rotation", "w"}), 1.0, 1e-4) << after.body;
}

TEST_F(MountRoutes, StateTransformIsReadSetPatchedAndReset) {
    const auto s1 = std::to_string(open_session("studio"));
    const auto s2 = std::to_string(open_session("plain", false, "x=1"));
    const std::string arm = "/torvik3/0/state/transform";
    const std::string on1 = arm + "?session=" + s1;
    const std::string on2 = arm + "?session=" + s2;
    const std::string moved = transform_data(
        R"({"x":1,"y":2,"z":3})", R"({"w":1,"x":0,"y":0,"z":0})", R"({"x":1,"y":1,"z":1})");
    const std::string turned = transform_data(
        R"({"x":1,"y":2,"z":3})", R"({"w":0,"x":0,"y":1,"z":0})", R"({"x":1,"y":1,"z":1})");
    const std::string invalid =
        "invalid transform (non-finite, non-unit rotation or ~zero scale axis): ";
    const std::string with_pivot =
        R"({"transform":{"scale":{"x":2,"y":2,"z":2}},"pivot":{"position":{"x":1,"y":0,"z":0}}})";
    expect({
        {"GET", on1, "", 200, ok_body(k_identity)},
        {"GET", arm, "", 400, error_body("missing session selector")},
        {"POST", arm + "?session=*", R"({"transform":{}})", 400,
         error_body("wildcard session selector '*' is not allowed here")},
        {"GET", "/torvik3/*/state/transform?session=" + s1, "", 400,
         error_body("ambiguous device selector, multiple could match")},
        {"POST", on1, R"({"transform":{"position":{"x":1,"y":2,"z":3}}})", 200, ok_body(moved)},
        {"GET", on1, "", 200, ok_body(moved)},
        {"PATCH", on1, R"({"transform":{"rotation":{"w":0,"x":0,"y":1,"z":0}}})", 200,
         ok_body(turned)},
        {"GET", on1, "", 200, ok_body(turned)},
        // An invalid transform is the client's error, not a missing device.
        {"POST", on1, R"({"transform":{"scale":{"x":1,"y":0,"z":1}}})", 400,
         error_body(invalid + transform_text("0.000, 0.000, 0.000", "1.000, 0.000, 0.000, 0.000",
                                             "1.000, 0.000, 1.000"))},
        {"PATCH", on1, R"({"transform":{"rotation":{"w":0.5,"x":0,"y":0,"z":0}}})", 400,
         error_body(invalid + transform_text("1.000, 2.000, 3.000", "0.500, 0.000, 0.000, 0.000",
                                             "1.000, 1.000, 1.000"))},
        {"GET", on1, "", 200, ok_body(turned)},
        {"POST", on1, R"({"pivot":{"position":{"x":1,"y":0,"z":0}}})", 400,
         error_body("missing field: 'transform'")},
        {"PATCH", on1, "", 400, error_body("no_read_input")},
        {"POST", "/torvik3/0FFF/state/transform?session=" + s1, R"({"transform":{}})", 404,
         error_body("no device matches selector 'torvik3#0FFF'")},
        // The session's stored experimental stage decides, never the query.
        {"POST", on2 + "&experimental=true", with_pivot, 200,
         ok_body(transform_data(R"({"x":0,"y":0,"z":0})", R"({"w":1,"x":0,"y":0,"z":0})",
                                R"({"x":2,"y":2,"z":2})"))},
        {"POST", "/sarn_grip/0/state/transform?session=" + s1, with_pivot, 404,
         error_body("no device matches selector 'sarn_grip:0'")},
        {"DELETE", on1, "", 200, ok_body(k_identity)},
        {"GET", on1, "", 200, ok_body(k_identity)},
    });

    // About a pivot the point keeps its place: the position moves it back.
    const auto around = client->request("POST", on1, with_pivot);
    EXPECT_EQ(around.status, 200) << around.body;
    EXPECT_NEAR(number_at(around.body, {"transform", "scale", "x"}), 2.0, 1e-6) << around.body;
    const double px = number_at(around.body, {"transform", "position", "x"});
    const double py = number_at(around.body, {"transform", "position", "y"});
    const double pz = number_at(around.body, {"transform", "position", "z"});
    EXPECT_NEAR(std::abs(px) + std::abs(py) + std::abs(pz), 1.0, 1e-5) << around.body;
    EXPECT_EQ(client->get(on1).body, around.body);

    // A pivot beyond the float range in the session's spaces changes nothing.
    const std::string tiny = R"({"transform":{"scale":{"x":1e-10,"y":1e-10,"z":1e-10}}})";
    ASSERT_EQ(client->request("POST", on1, tiny).status, 200);
    const auto held = client->get(on1).body;
    expect({
        {"POST", on1, R"({"transform":{},"pivot":{"position":{"x":1e30,"y":0,"z":0}}})", 400,
         error_body("invalid field: 'position'")},
        {"GET", on1, "", 200, held},
    });

    // Resets: every session without one named, every device of one named.
    const std::string grip = "/sarn_grip/0/state/transform?session=" + s1;
    expect({
        {"POST", on2, R"({"transform":{"position":{"x":1,"y":2,"z":3}}})", 200, ok_body(moved)},
        {"DELETE", arm, "", 200, ok_body(k_identity)},
        {"GET", on1, "", 200, ok_body(k_identity)},
        {"GET", on2, "", 200, ok_body(k_identity)},
        {"DELETE", "/torvik3/0FFF/state/transform", "", 200, ok_body(k_identity)},
        {"DELETE", "/torvik3/0FFF/state/transform?session=" + s1, "", 404,
         error_body("no device matches selector 'torvik3#0FFF'")},
        {"POST", on1, R"({"transform":{"position":{"x":1,"y":2,"z":3}}})", 200, ok_body(moved)},
        {"POST", grip, R"({"transform":{"rotation":{"w":0,"x":0,"y":1,"z":0}}})", 200, ""},
        {"DELETE", "/*/*/state/transform?session=" + s1, "", 200, ok_body(k_identity)},
        {"GET", on1, "", 200, ok_body(k_identity)},
        {"GET", grip, "", 200, ok_body(k_identity)},
        {"GET", on1 + "&euler.output=true", "", 200, ok_body(k_identity_with_euler)},
    });
}

}  // namespace
}  // namespace korva::test
