// The yaw alignment module through the built library under its host: the
// configuration and bench routes over HTTP, the grip entries and snapshot
// members over WebSocket with and without the stage switches, the refusal of
// a grip below the heading-set firmware on the events channel, and a
// simulated arm circling with its paired radio grip feeling the same motion
// turned by a drift, until the grip's heading is corrected; a session's turned
// mount of the arm as the frame of the fit.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"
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

// An arm and one streaming radio grip (handle 0x0201, id "513") on
// firmware 3.`minor`, the grip paired with the arm over HTTP and forced
// attached.
class YawAlignmentEndToEnd : public ::testing::Test {
protected:
    void start(std::uint8_t minor) {
        transceiver.add_handle({0x0201, 0x01, 3, 3, minor});
        transceiver.answer_wakeup(true);
        sim::wireless_transceiver::status status;
        status.handle_id = 0x0201;
        transceiver.start_status_stream(status, sim::wireless_transceiver::variant::base, 10ms);
        host = std::make_unique<service_host>(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY,
                                              std::vector<std::string>{arm.path(), transceiver.path()});
        ASSERT_TRUE(host->wait_for("Korva Service started gracefully")) << host->log();
        ASSERT_TRUE(host->wait_for("[yaw_alignment] adding http route: "
                                   "/{device_type}/{id_or_index}/config/yaw_alignment [GET, POST, DELETE]"))
            << host->log();
        http = std::make_unique<http_client>(host->ports.http);
        ASSERT_TRUE(eventually(
            [&] {
                return http->request("POST", "/torvik3/" + arm_id() + "/config/paired_with",
                                     R"({"sarn_grip_id":"513","force_attached":true})")
                           .status == 200;
            },
            120s))
            << host->log();
        // The module's tick has seen the pair once the source is the arm's type.
        ASSERT_TRUE(eventually(
            [&] {
                return has(http->get(std::string(k_config) + "?preview=true").body,
                           R"("source":"torvik3x")");
            },
            120s))
            << host->log();
    }

    static constexpr const char* k_config = "/*sarn_grip/513/config/yaw_alignment";

    sim::torvik3 arm;
    sim::wireless_transceiver transceiver;
    std::unique_ptr<service_host> host;
    std::unique_ptr<http_client> http;
};

TEST_F(YawAlignmentEndToEnd, RoutesAnswerBehindTheStageSwitches) {
    start(1);
    const std::string both = "?preview=true&experimental=true";
    const std::string status = "/internal/*sarn_grip/513/yaw_alignment/status";
    const std::string calibrate = "/internal/*sarn_grip/513/yaw_alignment/calibrate";
    const std::string dashboard = "/internal/yaw_alignment/dashboard";
    const std::string config = k_config;
    const std::string seeded =
        R"({"ok":true,"error":"","data":{"enabled":false,"calibration":{"baseline_deg":0,)"
        R"("device_yaw_deg":0,"source":"torvik3x"}}})";
    struct route_case {
        std::string method, target, body;
        int status;
        std::string reply;  // the whole body, or a part of it after "~"
    };
    const auto error = [](const std::string& text) {
        return R"({"ok":false,"error":")" + text + "\"}";
    };
    const std::vector<route_case> cases = {
        {"GET", config, "", 404, error("yaw_alignment is not enabled for this request")},
        {"POST", config + "?preview=false", R"({"enabled":true})", 404,
         error("yaw_alignment is not enabled for this request")},
        {"GET", status + "?preview=true", "", 404,
         error("the yaw_alignment bench surface is not enabled for this request")},
        {"POST", calibrate + "?preview=true", "", 404,
         error("the yaw_alignment bench surface is not enabled for this request")},
        {"GET", dashboard + "?preview=true", "", 404,
         error("the yaw_alignment bench surface is not enabled for this request")},
        {"GET", "/torvik3/" + arm_id() + "/config/yaw_alignment?preview=true", "", 400,
         error("Device must be a sarn grip")},
        {"GET", "/*sarn_grip/*/config/yaw_alignment?preview=true", "", 400,
         error("ambiguous device selector, multiple could match")},
        {"GET", "/*sarn_grip/9999/config/yaw_alignment?preview=true", "", 404,
         error("no unique 'wireless_sarn_grip' matches '*sarn_grip#9999'")},
        // An index picks among the grips matched; past the end says how many there are.
        {"GET", "/*sarn_grip/3/config/yaw_alignment?preview=true", "", 400,
         error("index 3 out of range (1 devices matched)")},
        {"GET", "/*sarn_grip/0/config/yaw_alignment?preview=true", "", 200, seeded},
        {"GET", "/wireless_sarn_grip/0/config/yaw_alignment?preview=true", "", 200, seeded},
        {"GET", config + "?preview=true", "", 200, seeded},
        {"GET", config + "?preview=true&format=plain", "", 200,
         R"({"enabled":false,"calibration":{"baseline_deg":0,"device_yaw_deg":0,"source":"torvik3x"}})"},
        {"POST", config + "?preview=true", R"({"enabled":"yes"})", 400,
         error("expected_true_or_false")},
        {"POST", config + "?preview=true", "[true]", 400, "~\"ok\":false"},
        {"GET", config + "?preview=true", "", 200, seeded},  // the bad bodies changed nothing
        {"POST", config + "?preview=true", R"({"enabled":true,"baseline_deg":1e6,"x":1})", 200,
         R"({"ok":true,"error":"","data":{"enabled":true,"calibration":{"baseline_deg":1e+06,)"
         R"("device_yaw_deg":0,"source":"torvik3x"}}})"},
        {"GET", status + both, "", 200, "~\"data\":{\"state\":\"observing\",\"confidence\":0,"},
        {"GET", status + both, "", 200, "~\"last_ack_status\":\"none\""},
        {"POST", calibrate + both, "", 409,
         error("no finite estimate to calibrate against yet — excite the pen first")},
        {"DELETE", "/*sarn_grip/*/config/yaw_alignment?preview=true", "", 200, seeded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        const auto r = http->request(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.reply.starts_with("~")) {
            EXPECT_TRUE(has(r.body, c.reply.substr(1))) << r.body;
        } else {
            EXPECT_EQ(r.body, c.reply);
        }
    }
    const auto fresh = http->get(status + both).body;
    EXPECT_FALSE(has(fresh, "\"drift_deg\"")) << fresh;
    EXPECT_FALSE(has(fresh, "\"last_correction\"")) << fresh;
    EXPECT_TRUE(has(fresh, "\"since_applied_s\":-1,")) << fresh;
    const auto page = http->get(dashboard + both);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html");
    EXPECT_TRUE(page.body.starts_with("<!doctype html>")) << page.body.substr(0, 80);
    EXPECT_TRUE(has(page.body, "/yaw_alignment/status"));
}

TEST_F(YawAlignmentEndToEnd, SessionsSeeTheirMembersAndEntriesByStage) {
    start(1);
    const std::string config_member = R"("yaw_alignment":{"enabled":false,"calibration":{)";
    const std::string status_member = R"("yaw_alignment":{"state":")";
    // Replies until two streaming ones came, as (full, text).
    const auto replies = [](ws_client& c) {
        std::vector<std::pair<bool, std::string>> out;
        int streaming = 0;
        for (int i = 0; i < 20 && streaming < 2; ++i) {
            if (i > 0 && !c.send("{}")) break;
            auto r = c.receive();
            if (!r) break;
            const bool full = has(*r, R"("wireless_sarn_grip":[{"device_id":"513","config":)");
            streaming += full ? 0 : 1;
            out.emplace_back(full, std::move(*r));
        }
        EXPECT_EQ(streaming, 2);
        return out;
    };

    ws_client preview(host->ports.ws, "/?preview=true");
    ASSERT_TRUE(preview.upgraded());
    const auto p = replies(preview);
    ASSERT_FALSE(p.empty()) << host->log();
    EXPECT_TRUE(p.front().first);
    for (const auto& [full, r] : p) {
        EXPECT_EQ(has(r, config_member), full) << r;
        EXPECT_FALSE(has(r, status_member)) << r;
    }

    ws_client bench(host->ports.ws, "/?preview=true&experimental=true");
    ASSERT_TRUE(bench.upgraded());
    const auto b = replies(bench);
    ASSERT_FALSE(b.empty()) << host->log();
    for (const auto& [full, r] : b) {
        EXPECT_EQ(has(r, config_member), full) << r;
        EXPECT_TRUE(has(r, status_member)) << r;
    }

    // An entry switching the grip on answers with a full snapshot showing it.
    const std::string entries =
        R"({"wireless_sarn_grip":[{"device_id":"513","configure":{"yaw_alignment":{"enabled":true}},)"
        R"("commands":{"calibrate_yaw_alignment":{}}}]})";
    ASSERT_TRUE(bench.send(entries));
    const auto after = bench.receive();
    ASSERT_TRUE(after) << host->log();
    EXPECT_TRUE(has(*after, R"("yaw_alignment":{"enabled":true,"calibration":{)")) << *after;
    EXPECT_TRUE(host->wait_for("[yaw_alignment][513] calibrate ignored: no finite estimate yet"))
        << host->log();

    ws_client stable(host->ports.ws);
    ASSERT_TRUE(stable.upgraded());
    const auto s = stable.receive();
    ASSERT_TRUE(s);
    EXPECT_FALSE(has(*s, "\"yaw_alignment\"")) << *s;
    ASSERT_TRUE(stable.send(R"({"wireless_sarn_grip":[{"device_id":"513","configure":{"yaw_alignment":{"enabled":false}},)"
                            R"("commands":{"calibrate_yaw_alignment":{}}}]})"));
    EXPECT_TRUE(host->wait_for("[yaw_alignment][513] configure ignored: the yaw_alignment stage is "
                               "not enabled for this session"))
        << host->log();
    EXPECT_TRUE(host->wait_for("[yaw_alignment][513] calibrate ignored: the yaw_alignment stage is "
                               "not enabled for this session"))
        << host->log();
    EXPECT_TRUE(has(http->get(std::string(k_config) + "?preview=true").body, R"("enabled":true)"));
}

TEST_F(YawAlignmentEndToEnd, GripBelowTheHeadingSetFirmwareIsRefusedOnlyWhenSwitchedOn) {
    start(0);
    events_subscriber events(host->ports.events, {}, "/?preview=true");
    ASSERT_TRUE(events.upgraded);
    const std::string target = std::string(k_config) + "?preview=true";
    const auto refused = http->request("POST", target, R"({"enabled":true,"baseline_deg":3})");
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body,
              R"({"ok":false,"error":"grip heading set (0xD1 param 0x02) requires firmware >= 3.1, device reports 3.0"})");
    const auto event = events.next_with(R"("name":"device-protocol-unsupported")");
    ASSERT_TRUE(event) << host->log();
    EXPECT_TRUE(has(*event, R"("device_family":"sarn_grip","device_id":"513","header_code":209,"sub_code":2)"))
        << *event;
    const auto accepted = http->request("POST", target, R"({"enabled":false,"baseline_deg":3})");
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_TRUE(has(accepted.body, R"("data":{"enabled":false,"calibration":{"baseline_deg":3,)"))
        << accepted.body;

    ws_client session(host->ports.ws, "/?preview=true");
    ASSERT_TRUE(session.upgraded());
    ASSERT_TRUE(session.receive());
    ASSERT_TRUE(session.send(R"({"wireless_sarn_grip":[{"device_id":"513","configure":{"yaw_alignment":{"enabled":true}}}]})"));
    EXPECT_TRUE(host->wait_for("][yaw_alignment][513] configure refused, nothing applied: grip "
                               "heading set (0xD1 param 0x02) requires firmware >= 3.1, device "
                               "reports 3.0"))
        << host->log();
    EXPECT_TRUE(has(http->get(target).body, R"("enabled":false)"));
}

using transceiver = sim::wireless_transceiver;

constexpr double k_pi = 3.14159265358979;
constexpr double k_g = 9.80665;

std::int16_t word(double v) {
    return static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0), -32768L, 32767L));
}

// Circles of 0.3 m/s at 1 Hz, turning the other way every second, played on
// the arm; the level grip feels their acceleration turned by -drift, as late
// as the service's filtered, differentiated arm velocity shows it.
class motion_player {
public:
    motion_player(sim::torvik3& arm, transceiver& radio, transceiver::status status,
                  double drift_deg)
        : _thread([this, &arm, &radio, status, drift_deg]() mutable {
              const auto start = std::chrono::steady_clock::now();
              const double turn = -drift_deg * k_pi / 180.0;
              while (!_stop) {
                  const double t =
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                          .count();
                  const auto at = [](double s) {
                      return std::fmod(std::max(s, 0.0), 2.0) < 1.0 ? 1.0 : -1.0;
                  };
                  const double phase = 2.0 * k_pi * t;
                  sim::torvik3::motion m;
                  m.position = {0.0f, -0.1f, 0.2f};
                  m.velocity = {static_cast<float>(0.3 * std::cos(phase)),
                                static_cast<float>(at(t) * 0.3 * std::sin(phase)), 0.0f};
                  arm.set_motion(m);
                  const double late = t - 0.04;
                  const double p = 2.0 * k_pi * late;
                  const double ax = -0.3 * 2.0 * k_pi * std::sin(p);
                  const double ay = at(late) * 0.3 * 2.0 * k_pi * std::cos(p);
                  const double gx = std::cos(turn) * ax - std::sin(turn) * ay;
                  const double gy = std::sin(turn) * ax + std::cos(turn) * ay;
                  // The handle's axes: x and y negated, in units of 3 g.
                  status.acceleration = {word(-gx / (3 * k_g)), word(-gy / (3 * k_g)),
                                         word(1.0 / 3.0)};
                  radio.set_stream_status(status, transceiver::variant::v2);
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    ~motion_player() {
        _stop = true;
        _thread.join();
    }

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// A Torvik3X arm and a radio stylus on firmware 3.1 streaming IMU status.
struct streaming_pair {
    explicit streaming_pair(std::uint16_t handle) {
        sim::torvik3::info info;
        info.fw_major = 7;
        info.fw_minor = 12;
        arm.set_info(info);
        radio.add_handle({handle, 0x01, 3, 3, 1});
        status.handle_id = handle;
    }
    void stream() { radio.start_status_stream(status, transceiver::variant::v2, 5ms); }

    sim::torvik3 arm;
    transceiver radio;
    transceiver::status status;
};

// The grip paired with the arm over HTTP, forced attached.
bool pair_over_http(http_client& http, const std::string& grip_id) {
    return eventually(
        [&] {
            return http.request("POST", "/torvik3/0A3F/config/paired_with",
                                R"({"sarn_grip_id":")" + grip_id + R"(","force_attached":true})")
                       .status == 200;
        },
        120s);
}

// The played motion is timed by the wall clock and each stream reaches the
// service late by what the machine's load makes it: at one turn a second
// every 10 ms of lag between them turns the measured drift by 3.6 degrees.
// A drift of 60 degrees stays outside the deadband and below the maximum
// under lags of 140 ms, so the test asks for a correction of that sign and
// leaves its exact size to the loop's own tests.
TEST(YawAlignmentCorrectionEndToEnd, DriftOfSixtyDegreesIsCorrectedOnTheGrip) {
    streaming_pair pair(0x0202);
    pair.stream();
    auto& radio = pair.radio;
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY,
                      {pair.arm.path(), radio.path()}, {},
                      ",\"devices/*sarn_grip/yaw_alignment/enabled\":true"
                      ",\"devices/*sarn_grip/yaw_alignment/persist_seconds\":0"
                      ",\"devices/*sarn_grip/yaw_alignment/cooldown_seconds\":0"
                      ",\"devices/*sarn_grip/yaw_alignment/win_seconds\":2");
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    http_client http(host.ports.http);
    ASSERT_TRUE(pair_over_http(http, "514")) << host.log();

    events_subscriber preview(host.ports.events, {}, "/?preview=true");
    events_subscriber stable(host.ports.events);
    ASSERT_TRUE(preview.upgraded && stable.upgraded);
    motion_player player(pair.arm, radio, pair.status, 60.0);
    const auto corrected = preview.next_with(R"("name":"yaw-alignment-corrected")", 120s);
    ASSERT_TRUE(corrected) << host.log();
    EXPECT_EQ(corrected->rfind(R"({"name":"yaw-alignment-corrected","category":"device",)"
                               R"("level":"notice","data":{"device_family":"sarn_grip",)"
                               R"("device_id":"514","ground_truth":"torvik3)",
                               0),
              0u)
        << *corrected;
    EXPECT_NE(corrected->find(R"("message":"Yaw alignment corrected +)"), std::string::npos)
        << *corrected;
    EXPECT_NE(corrected->find(" deg of heading drift on grip 514\"}"), std::string::npos);
    // The heading set went to the handle as parameter 2.
    bool heading_set = false;
    for (const auto& r : radio.requests())
        if (r.size() >= 8 && r[0] == transceiver::k_parameter_set && r[5] == 0x02)
            heading_set = true;
    EXPECT_TRUE(heading_set);
    // Logged before the event went out, but the log comes through the host's
    // pipe, which can trail the event's socket.
    EXPECT_TRUE(host.wait_for("heading set applied: corrected +")) << host.log();

    host.terminate();
    EXPECT_TRUE(host.wait_for("Korva Service has stopped")) << host.log();
    EXPECT_EQ(host.wait_exit(), 0);
    // Everything the stable client was sent, up to its connection's end: no
    // preview event among it.
    EXPECT_FALSE(stable.next_with(R"("name":"yaw-alignment-)"));
}

// The arm's velocity is taken in the frame of the first live session that
// mounts the arm turned; the grip only has to stream its IMU data.
TEST(YawAlignmentSessionMountEndToEnd, ASessionMountingTheArmTurnedGivesTheFitItsFrame) {
    streaming_pair pair(0x0203);
    pair.status.acceleration = {0, 0, word(1.0 / 3.0)};  // at rest, level
    pair.stream();
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY,
                      {pair.arm.path(), pair.radio.path()});
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    http_client http(host.ports.http);
    ASSERT_TRUE(pair_over_http(http, "515")) << host.log();
    const std::string route =
        "/internal/*sarn_grip/515/yaw_alignment/status?preview=true&experimental=true";
    ASSERT_TRUE(eventually(
        [&] { return has(http.get(route).body, R"("mount_yaw_deg":0,"velocity_frame":"device")"); },
        120s))
        << http.get(route).body;

    ws_client session(host.ports.ws, "/");
    ASSERT_TRUE(session.upgraded());
    const auto hello = receive_session_hello(session);
    ASSERT_FALSE(hello.id.empty()) << hello.text;
    const auto mounted = http.request(
        "POST", "/*torvik/0/config/mount?session=" + hello.id,
        R"({"transform":{"rotation":{"x":0,"y":0,"z":0.34202015,"w":0.9396926}}})");
    ASSERT_EQ(mounted.status, 200) << mounted.body;
    std::string body;
    EXPECT_TRUE(eventually(
        [&] {
            body = http.get(route).body;
            return has(body, R"("velocity_frame":"session")");
        },
        120s))
        << body;
    // 40 degrees about the vertical, as the session mounted the arm.
    const auto at = body.find(R"("mount_yaw_deg":)");
    ASSERT_NE(at, std::string::npos) << body;
    EXPECT_NEAR(std::strtod(body.c_str() + at + 16, nullptr), 40.0, 1e-3) << body;
}

}  // namespace
}  // namespace korva::test
