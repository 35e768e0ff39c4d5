// A session's writes and its stop on two threads: a write in flight when the
// stop begins lands before the stop's cleanup, and none is taken after.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/manager/devices_manager.hpp"
#include "service/sessions/session.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace korva::service::sessions {
namespace {

// What its cleanup found written when the session stopped.
struct cleanup_listener final : session_listener {
    explicit cleanup_listener(const std::atomic<int>& w) : written(w) {}
    void on_session_stop(const std::uint32_t&) override { found = written.load(); }
    const std::atomic<int>& written;
    std::atomic<int> found{-1};
};

TEST(SessionWrites, TheStopWaitsForAWriteInFlightAndRefusesEveryLaterOne) {
    test::log_capture log;
    test::io_thread io;
    devices_manager devices{io.context()};
    const auto s = std::make_shared<session>(3, devices);
    std::atomic<int> written{0};
    const auto cleanup = std::make_shared<cleanup_listener>(written);
    s->add_listener(cleanup);
    s->start();

    auto hold = s->hold_writes();
    ASSERT_TRUE(hold);
    std::thread stopper([&] { s->stop(); });
    ASSERT_TRUE(test::eventually([&] { return s->writes_ended(); })) << "the stop never began";
    EXPECT_FALSE(s->hold_writes()) << "a write after the stop began is refused";
    EXPECT_TRUE(s->is_alive()) << "the stop goes on only once the write in flight is done";
    written = 1;
    hold = {};
    stopper.join();
    EXPECT_EQ(cleanup->found.load(), 1) << "the cleanup came before the write it should remove";
    EXPECT_FALSE(s->hold_writes());

    // Many writers against one stop: each write either lands before the
    // cleanup or is refused.
    s->start();
    ASSERT_TRUE(s->hold_writes()) << "a start opens the writes again";
    std::atomic<int> landed{0};
    std::atomic<int> late{0};
    std::atomic<bool> stopped{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&] {
            while (!stopped.load()) {
                if (const auto h = s->hold_writes()) {
                    landed.fetch_add(1);
                    if (stopped.load()) late.fetch_add(1);
                }
            }
        });
    ASSERT_TRUE(test::eventually([&] { return landed.load() > 100; }));
    s->stop();
    stopped = true;
    for (auto& w : writers) w.join();
    EXPECT_EQ(late.load(), 0) << "a write was held after its session had stopped";
}

}  // namespace
}  // namespace korva::service::sessions
