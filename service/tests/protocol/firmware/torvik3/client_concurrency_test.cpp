#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/firmware/torvik3/client.hpp"
#include "sim/torvik3.hpp"
#include "support/client_events.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace korva::protocol;
using namespace std::chrono_literals;

// A time-out changed while other threads stream requests: every exchange
// keeps its deadline (no hang once the arm falls silent) and no deadline
// outlives its exchange (no stop while the arm answers).
TEST(Torvik3ClientConcurrency, SetTimeoutRacingWritesNeverDropsOrLeavesADeadline) {
    korva::test::log_capture capture;
    korva::test::io_thread io;
    korva::sim::torvik3 arm;
    auto owner = std::make_shared<int>(0);
    auto events = std::make_shared<korva::test::client_events>();
    torvik3_client client(arm.path(), 400, io.context());
    client.bind_owner(owner);
    client.add_listener(std::static_pointer_cast<device_client_listener>(events));
    ASSERT_TRUE(client.start());

    // A caller that only yields re-takes the client's lock before the I/O
    // thread wakes on an idle many-core machine, and starves it: a short nap
    // lets the I/O thread in while tens of thousands of calls still race it.
    std::atomic<bool> done{false};
    std::thread timeouts([&] {
        for (int i = 0; !done; ++i) {
            client.set_timeout(i % 2 ? 400 : 450);
            std::this_thread::sleep_for(20us);
        }
    });
    std::thread forces([&] {
        for (int i = 0; !done; ++i) {
            client.set_cursor_force({float(i), 0, 0});
            std::this_thread::sleep_for(20us);
        }
    });
    // Replies, not a rate: ThreadSanitizer slows the racing threads a lot.
    const bool answered = events->wait_for("received", 100, 60s);
    const auto stops = events->count("stop");
    done = true;
    timeouts.join();
    forces.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(stops, 0u);

    arm.stay_silent();
    client.send_power_supply_request();
    EXPECT_TRUE(events->wait_for("timeout", 1, 10s));
}

}  // namespace
