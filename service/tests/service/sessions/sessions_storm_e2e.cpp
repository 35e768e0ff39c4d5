// Many clients leaving at once must not stall another client's arm: 2000
// sessions open on the 3.1 port and drop together while a 3.0 client drives
// the simulated arm in lock step. The bounds are generous, for a loaded and
// sanitised machine; the benchmark gives the figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/service_host.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int k_storm = 2000;
constexpr auto k_bound = 1000ms;
constexpr std::uint8_t k_cursor_force = 42;

std::string arm_id() {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", sim::torvik3::info{}.id);
    return text;
}

TEST(SessionStorm, TwoThousandClosingSessionsDoNotStallAnotherPortsDrivingClient) {
    sim::torvik3 arm;
    service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()});
    ASSERT_TRUE(host.wait_for("Korva Service started gracefully")) << host.log();
    ASSERT_TRUE(host.wait_for("[event:device-connected]")) << host.log();

    const std::string force = R"({"torvik3": {")" + arm_id() +
                              R"(": [{"command": "set_cursor_force", "values": {"x": 0.01, "y": 0, "z": 0}}]}})";
    ws_client driver(host.ports.http);
    ASSERT_TRUE(driver.upgraded());
    ASSERT_TRUE(driver.receive());

    std::vector<std::unique_ptr<ws_client>> storm;
    storm.reserve(k_storm);
    for (int i = 0; i < k_storm; ++i) {
        storm.push_back(std::make_unique<ws_client>(host.ports.ws));
        ASSERT_TRUE(storm.back()->upgraded()) << i;
    }
    ASSERT_TRUE(host.wait_for("] connected", k_storm + 1)) << "not every client was registered";

    // Lock step until told to stop; the worst round trip from `from` on.
    std::atomic<bool> stop{false};
    std::atomic<steady::time_point::rep> from{steady::time_point::max().time_since_epoch().count()};
    steady::duration worst{};
    bool answered = true;
    std::thread drive([&] {
        while (!stop) {
            const auto sent = steady::now();
            if (!driver.send(force) || !driver.receive(10s)) {
                answered = false;
                return;
            }
            if (sent.time_since_epoch().count() >= from) worst = std::max(worst, steady::now() - sent);
        }
    });
    // The arm is driven before the storm starts.
    const auto driven_from = arm.device().received_count();
    ASSERT_TRUE(arm.device().wait_for_received(driven_from + 50));

    const auto storm_start = steady::now();
    from = storm_start.time_since_epoch().count();
    for (auto& c : storm) c->drop();
    const bool all_gone = host.wait_for("] disconnected", k_storm, 120s);
    // Past every grace period of the storm.
    const auto settled = arm.device().received_count();
    arm.device().wait_for_received(settled + 200);
    const auto storm_end = steady::now();
    stop = true;
    drive.join();

    ASSERT_TRUE(all_gone) << "not every disconnect was handled";
    ASSERT_TRUE(answered) << "the driving client lost its reply";
    EXPECT_LT(worst, k_bound) << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()
                              << " ms";

    // The longest pause between two of the driver's force frames during the storm.
    const auto frames = arm.device().received();
    const auto at = arm.device().received_at();
    steady::duration gap{};
    std::optional<steady::time_point> last;
    for (std::size_t i = 0; i < std::min(frames.size(), at.size()); ++i) {
        if (frames[i].size() < 13 || frames[i][0] != k_cursor_force) continue;
        float x = 0.f;
        std::memcpy(&x, frames[i].data() + 1, sizeof x);
        if (x == 0.f) continue;
        if (at[i] >= storm_start && at[i] <= storm_end && last) gap = std::max(gap, at[i] - *last);
        last = at[i];
    }
    EXPECT_LT(gap, k_bound) << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                            << " ms";
}

}  // namespace
}  // namespace korva::test
