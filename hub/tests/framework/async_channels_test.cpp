// The latest-value cell, the unbounded queue, the reply slot and blocking
// work raced against a cancel.
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "framework/async.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace std::chrono_literals;
namespace fw = device_manager::framework;
using fw::Task;

TEST(LatestCell, AReceiverSeesOneChangeForManyPublicationsAndTheLatestValue) {
    auto cell = std::make_shared<fw::LatestCell<int>>(1);
    fw::LatestReceiver<int> a(cell);
    EXPECT_FALSE(a.has_changed());
    auto b = a.another();
    cell->publish(2);
    cell->publish(3);
    ASSERT_TRUE(a.has_changed());
    EXPECT_EQ(a.take(), 3);
    EXPECT_FALSE(a.has_changed());
    // The other receiver keeps its own version.
    EXPECT_TRUE(b.has_changed());
    EXPECT_EQ(b.peek(), 3);
    EXPECT_TRUE(b.has_changed());
}

TEST(LatestCell, WaitersAndWakeupsAreWokenByAPublicationAndByTheClose) {
    hub_test::FakeApp app;
    auto cell = std::make_shared<fw::LatestCell<int>>(0);
    fw::LatestReceiver<int> r(cell);
    auto wake = std::make_shared<fw::Wakeup>();
    r.subscribe(wake);
    auto waiting = std::async(std::launch::async, [&] {
        app.run([](fw::LatestReceiver<int>& r) -> Task<void> { co_await r.changed(); }(r));
    });
    cell->publish(7);
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    app.run(wake->wait());  // the notify was kept for this wait
    r.take();
    cell->close();
    app.run([](fw::LatestReceiver<int>& r) -> Task<void> { co_await r.changed(); }(r));
    EXPECT_TRUE(r.closed());
    EXPECT_FALSE(r.has_changed());
}

TEST(UnboundedQueue, SendsNeverBlockAndAClosedQueueRefusesThem) {
    fw::UnboundedQueue<std::string> q;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.send(std::to_string(i)));
    q.close();
    EXPECT_FALSE(q.send("late"));
    EXPECT_FALSE(q.finished());
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(q.try_receive(), std::to_string(i));
    EXPECT_TRUE(q.finished());
}

TEST(ReplySlot, ADroppedSenderIsNoReply) {
    hub_test::FakeApp app;
    fw::ReplySlot<int> answered, dropped;
    answered.sender().send(4);
    { auto gone = dropped.sender(); }
    EXPECT_EQ(app.run(answered.receive()), 4);
    EXPECT_EQ(app.run(dropped.receive()), std::nullopt);
}

struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false, entered = false;
};

TEST(OffWorkersUntil, ACancelEndsTheWaitAndTheWorkFinishesIntoNothing) {
    auto gate = std::make_shared<Gate>();
    {
        hub_test::FakeApp app;
        auto cancel = std::make_shared<fw::OneShot>();
        auto waiting = std::async(std::launch::async, [&] {
            return app.run(fw::off_workers_until(
                [gate] {
                    std::unique_lock l(gate->mutex);
                    gate->entered = true;
                    gate->cv.notify_all();
                    gate->cv.wait(l, [&] { return gate->open; });
                    return std::string("late");
                },
                cancel));
        });
        {
            std::unique_lock l(gate->mutex);
            ASSERT_TRUE(gate->cv.wait_for(l, 60s, [&] { return gate->entered; }));
        }
        cancel->fire();
        ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), std::nullopt);
    }
    // The runtime is gone; the work ends without touching it.
    std::lock_guard l(gate->mutex);
    gate->open = true;
    gate->cv.notify_all();
}

TEST(OffWorkersUntil, TheResultOrTheWorksExceptionComesBack) {
    hub_test::FakeApp app;
    auto cancel = std::make_shared<fw::OneShot>();
    EXPECT_EQ(app.run(fw::off_workers_until([] { return 5; }, cancel)), 5);
    EXPECT_THROW(app.run(fw::off_workers_until([]() -> int { throw std::runtime_error("no display"); }, cancel)),
                 std::runtime_error);
}

}  // namespace
