// Reports from many threads while the client closes: every report the
// client accepted arrives, none after; breadcrumbs reach the listener in order.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "crash/client.hpp"
#include "support/https_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace cr = device_manager::crash;

TEST(CrashClientConcurrency, WhatCaptureAcceptedBeforeCloseIsSentAndNothingElse) {
    hub_test::TempDir dir;
    hub_test::HttpsStandIn stand_in(dir.path());
    cr::ClientOptions o;
    o.destination = **cr::parse_destination(stand_in.destination());
    o.release = "device-manager@1.7.0";
    o.ca_file = stand_in.ca_file.string();
    o.shutdown_timeout = std::chrono::seconds(60);
    cr::Client client(std::move(o));

    std::atomic<int> accepted{0}, attempted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                ++attempted;
                if (client.capture(cr::make_report("error", "page", std::to_string(t) + ":" + std::to_string(i))))
                    ++accepted;
            }
        });
    while (attempted < 20) std::this_thread::yield();
    client.close();
    const auto at_close = static_cast<int>(stand_in.requests().size());
    for (auto& t : threads) t.join();
    EXPECT_GE(accepted.load(), 1);
    EXPECT_EQ(at_close, accepted.load()) << "close waited for every accepted report, and none came after";
    EXPECT_EQ(static_cast<int>(stand_in.requests().size()), accepted.load());
}

TEST(BreadcrumbListener, SeesEveryBreadcrumbOfEveryThreadInTrailOrder) {
    cr::clear_breadcrumbs();
    std::vector<std::string> heard;
    cr::set_breadcrumb_listener([&](const cr::Breadcrumb& c) { heard.push_back(c.message); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) cr::add_breadcrumb({"t", std::to_string(t) + ":" + std::to_string(i), {}, {}});
        });
    for (auto& t : threads) t.join();
    cr::set_breadcrumb_listener(nullptr);
    ASSERT_EQ(heard.size(), 200u);
    const auto trail = cr::breadcrumbs();
    ASSERT_EQ(trail.size(), cr::breadcrumb_capacity);
    for (std::size_t i = 0; i < trail.size(); ++i) EXPECT_EQ(trail[i].message, heard[100 + i]);
    cr::clear_breadcrumbs();
}

}  // namespace
