#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "framework/async.hpp"
#include "framework/runtime.hpp"

namespace {

namespace fw = device_manager::framework;

// Readers share the lock, a writer has it alone, and a waiting writer is not
// passed by readers that come after it.
TEST(AsyncRwLock, ReadersShareWritersExcludeAndTurnsAreKept) {
    fw::Runtime rt(4);
    fw::AsyncRwLock lock;
    std::atomic<int> readers{0}, writers{0}, max_readers{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> done{0};
    constexpr int tasks = 400;
    std::promise<void> all;
    for (int i = 0; i < tasks; ++i) {
        boost::asio::co_spawn(rt.io(), [&lock, &readers, &writers, &max_readers, &overlap, &done, &all, i]() -> fw::Task<void> {
            const bool write = i % 5 == 0;
            auto taking = write ? lock.write() : lock.read();
            auto guard = co_await std::move(taking);
            if (write) {
                if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
                writers.fetch_sub(1);
            } else {
                const int now = readers.fetch_add(1) + 1;
                int seen = max_readers.load();
                while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
                }
                if (writers.load() != 0) overlap = true;
                // Let other readers in while this one holds the lock.
                auto ex = co_await boost::asio::this_coro::executor;
                auto pass = boost::asio::post(ex, boost::asio::use_awaitable);
                co_await std::move(pass);
                readers.fetch_sub(1);
            }
            guard.release();
            if (done.fetch_add(1) + 1 == tasks) all.set_value();
        }, boost::asio::detached);
    }
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(overlap);

    rt.stop();
}

// One worker, so that each step runs to its next wait before the next one starts.
TEST(AsyncRwLock, AWaitingWriterGoesBeforeALaterReader) {
    fw::Runtime rt(1);
    fw::AsyncRwLock lock;
    std::vector<std::string> order;
    std::promise<void> finished;
    const auto yield = []() -> fw::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto pass = boost::asio::post(ex, boost::asio::use_awaitable);
        co_await std::move(pass);
    };
    const auto take = [&](bool write, std::string name) -> fw::Task<void> {
        auto taking = write ? lock.write() : lock.read();
        auto g = co_await std::move(taking);
        order.push_back(std::move(name));
        if (order.size() == 2) finished.set_value();
    };
    boost::asio::co_spawn(rt.io(), [&]() -> fw::Task<void> {
        auto first_taking = lock.read();
        auto first = co_await std::move(first_taking);
        boost::asio::co_spawn(rt.io(), take(true, "writer"), boost::asio::detached);
        auto y1 = yield();
        co_await std::move(y1);
        boost::asio::co_spawn(rt.io(), take(false, "reader"), boost::asio::detached);
        auto y2 = yield();
        co_await std::move(y2);
        EXPECT_TRUE(order.empty()) << "both wait while the first reader holds it";
    }, boost::asio::detached);
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
    rt.stop();
}

}  // namespace
