// Many clients leaving at once must not stall another client's arm: 2000
// sessions open on the 3.1 port and drop together while a 3.0 client drives
// the simulated arm in lock step; its replies and the arm's force frames keep
// coming. How long they pause is the sessions benchmark's figure.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/torvik3.hpp"
#include "support/service_host.hpp"
#include "support/sim_arm.hpp"
#include "support/ws_client.hpp"

namespace korva::test {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int k_storm = 2000;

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

    // Lock step until told to stop; a reply lost (or later than 10 s) ends it.
    std::atomic<bool> stop{false};
    std::atomic<bool> answered{true};
    std::thread drive([&] {
        while (!stop) {
            if (!driver.send(force) || !driver.receive(10s)) {
                answered = false;
                return;
            }
        }
    });
    // The arm is driven before the storm starts.
    const auto driven_from = arm.device().received_count();
    ASSERT_TRUE(arm.device().wait_for_received(driven_from + 50));

    for (auto& c : storm) c->drop();
    const bool all_gone = host.wait_for("] disconnected", k_storm, 120s);
    // Past every grace period of the storm, the arm is still driven.
    const auto settled = arm.device().received_count();
    const bool still_driven = arm.device().wait_for_received(settled + 200);
    stop = true;
    drive.join();

    ASSERT_TRUE(all_gone) << "not every disconnect was handled";
    EXPECT_TRUE(answered) << "the driving client lost its reply";
    EXPECT_TRUE(still_driven) << "the arm's force frames stopped after the storm";
    // The driver's force still reaches the arm after the storm.
    std::vector<sim::bytes> frames;
    std::vector<steady::time_point> at;
    arm.device().received_since(settled, frames, at);
    std::size_t forces = 0;
    for (const auto& f : frames) {
        if (f.size() < 13 || f[0] != k_cursor_force) continue;
        float x = 0.f;
        std::memcpy(&x, f.data() + 1, sizeof x);
        if (x != 0.f) ++forces;
    }
    EXPECT_GT(forces, 0u) << "of " << frames.size() << " frames";
}

}  // namespace
}  // namespace korva::test
