// The yaw alignment module through the built library under its host: a
// simulated arm circling and its paired radio grip feeling the same motion
// turned by a drift, until the grip's heading is corrected.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/events_subscriber.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/wait.hpp"

namespace korva::test {
namespace {

using namespace std::chrono_literals;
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

TEST(YawAlignmentEndToEnd, DriftOfTwelveDegreesIsCorrectedOnTheGrip) {
    sim::torvik3 arm;
    sim::torvik3::info info;
    info.fw_major = 7;
    info.fw_minor = 12;
    arm.set_info(info);
    transceiver radio;
    radio.add_handle({0x0202, 0x01, 3, 3, 1});
    transceiver::status status;
    status.handle_id = 0x0202;
    radio.start_status_stream(status, transceiver::variant::v2, 5ms);
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path(), radio.path()}, {},
                      ",\"devices/*sarn_grip/yaw_alignment/enabled\":true"
                      ",\"devices/*sarn_grip/yaw_alignment/persist_seconds\":0"
                      ",\"devices/*sarn_grip/yaw_alignment/cooldown_seconds\":0"
                      ",\"devices/*sarn_grip/yaw_alignment/win_seconds\":2");
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    http_client http(host.ports.http);
    ASSERT_TRUE(eventually(
        [&] {
            return http.request("POST", "/torvik3/0A3F/config/paired_with",
                                R"({"sarn_grip_id":"514","force_attached":true})")
                       .status == 200;
        },
        120s))
        << host.log();

    events_subscriber preview(host.ports.events, {}, "/?preview=true");
    events_subscriber stable(host.ports.events);
    ASSERT_TRUE(preview.upgraded && stable.upgraded);
    motion_player player(arm, radio, status, 12.0);
    const auto corrected = preview.next_with(R"("name":"yaw-alignment-corrected")", 120s);
    ASSERT_TRUE(corrected) << host.log();
    EXPECT_EQ(corrected->rfind(R"({"name":"yaw-alignment-corrected","category":"device",)"
                               R"("level":"notice","data":{"device_family":"sarn_grip",)"
                               R"("device_id":"514","ground_truth":"torvik3)",
                               0),
              0u)
        << *corrected;
    EXPECT_NE(corrected->find(R"("message":"Yaw alignment corrected +1)"), std::string::npos)
        << *corrected;
    EXPECT_NE(corrected->find(" deg of heading drift on grip 514\"}"), std::string::npos);
    // The heading set went to the handle as parameter 2.
    bool heading_set = false;
    for (const auto& r : radio.requests())
        if (r.size() >= 8 && r[0] == transceiver::k_parameter_set && r[5] == 0x02)
            heading_set = true;
    EXPECT_TRUE(heading_set);
    EXPECT_GE(host.count("heading set applied: corrected +1"), 1u) << host.log();

    host.terminate();
    EXPECT_TRUE(host.wait_for("Korva Service has stopped")) << host.log();
    EXPECT_EQ(host.wait_exit(), 0);
    // Everything the stable client was sent, up to its connection's end: no
    // preview event among it.
    EXPECT_FALSE(stable.next_with(R"("name":"yaw-alignment-)"));
}

}  // namespace
}  // namespace korva::test
