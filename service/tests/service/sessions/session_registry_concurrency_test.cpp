// Registrations racing each other and readers walking their old snapshots.
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/manager/devices_manager.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"

namespace korva::service::sessions {
namespace {

TEST(SessionRegistryConcurrency, TwoWritersLoseNoViewWhileReadersWalkOldSnapshots) {
    test::log_capture quiet;
    test::io_thread io;
    devices_manager dm{io.context()};
    session s{1, dm};
    constexpr int per_writer = 100;
    std::atomic<bool> done{false};
    std::atomic<std::size_t> shrinks{0};
    std::thread reader([&] {
        std::size_t last = 0;
        while (!done.load()) {
            const auto held = s.devices.snapshot();
            const std::size_t n = held->arms.size() + held->grips.size();
            if (n < last) ++shrinks;
            last = n;
            for (const auto& arm : held->arms) (void)arm->device_id();
            (void)s.has_device(devices::device_family::sarn_grip, "g0-0");
        }
    });
    const auto writer = [&](int w) {
        for (int i = 0; i < per_writer; ++i) {
            const std::string id = std::to_string(w) + "-" + std::to_string(i);
            if (i % 2)
                s.devices.add(std::make_shared<torvik3>(1, "a" + id, devices::device_type::torvik3,
                                                        devices::torvik_handedness::left));
            else
                s.devices.add(std::make_shared<sarn_grip>(1, "g" + id, devices::device_type::sarn_grip));
        }
    };
    std::thread one(writer, 0), two(writer, 1);
    one.join();
    two.join();
    done = true;
    reader.join();

    const auto held = s.devices.snapshot();
    std::set<std::string> ids;
    for (const auto& a : held->arms) ids.insert(a->device_id());
    for (const auto& g : held->grips) ids.insert(g->device_id());
    EXPECT_EQ(held->arms.size() + held->grips.size(), 2u * per_writer);
    EXPECT_EQ(ids.size(), 2u * per_writer);
    EXPECT_EQ(shrinks.load(), 0u);
}

}  // namespace
}  // namespace korva::service::sessions
