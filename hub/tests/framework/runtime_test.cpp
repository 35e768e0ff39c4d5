#include "framework/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "framework/async.hpp"
#include "framework/lockstep_strand.hpp"
#include "framework/runtime_current.hpp"

namespace {

namespace fw = device_manager::framework;
using namespace std::chrono_literals;

struct Seen {
    std::thread::id thread;
    fw::Runtime* runtime = nullptr;
};

// Where each of a few hops of a task through its executor's queue ran.
fw::Task<std::vector<Seen>> hops() {
    const auto ex = co_await boost::asio::this_coro::executor;
    std::vector<Seen> seen;
    for (int i = 0; i < 8; ++i) {
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        seen.push_back({std::this_thread::get_id(), fw::current_runtime()});
    }
    co_return seen;
}

// The session's detectors find their runtime from the thread they are built
// on, so the lock-step thread must know its runtime as the workers do.
TEST(RuntimeLockstep, RunsOnOneThreadOfItsOwnThatKnowsItsRuntime) {
    fw::Runtime rt(2);
    auto on_workers = rt.block_on(hops());
    auto on_lockstep =
        rt.block_on(boost::asio::co_spawn(fw::lockstep_strand(rt.lockstep()), hops(), boost::asio::use_awaitable));

    std::set<std::thread::id> workers, lockstep;
    for (const auto& s : on_workers) workers.insert(s.thread);
    for (const auto& s : on_lockstep) {
        lockstep.insert(s.thread);
        EXPECT_EQ(s.runtime, &rt);
    }
    ASSERT_EQ(lockstep.size(), 1u);
    EXPECT_EQ(workers.count(*lockstep.begin()), 0u) << "the lock-step context ran on a worker";
    EXPECT_NE(*lockstep.begin(), std::this_thread::get_id());
}

// A caller on the lock-step context waiting on a blocking worker when the
// runtime stops goes with the runtime; the worker's late result touches
// nothing of it.
TEST(RuntimeLockstep, AWorkerEndingAfterTheRuntimeStoppedDropsItsResult) {
    auto rt = std::make_unique<fw::Runtime>(2);
    auto started = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    auto caller = [](std::shared_ptr<std::promise<void>> started, std::shared_future<void> released,
                     std::shared_ptr<std::promise<void>> finished,
                     std::shared_ptr<std::atomic<bool>> resumed) -> fw::Task<void> {
        auto waiting = fw::off_workers([started, released, finished] {
            started->set_value();
            released.wait();
            finished->set_value();
            return 1;
        });
        co_await std::move(waiting);
        resumed->store(true);
    };
    boost::asio::co_spawn(rt->lockstep(), caller(started, release->get_future().share(), finished, resumed),
                          boost::asio::detached);
    ASSERT_EQ(started->get_future().wait_for(60s), std::future_status::ready) << "the worker never started";

    rt->stop();
    rt.reset();
    auto done = finished->get_future();
    release->set_value();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the worker never finished";
    EXPECT_FALSE(resumed->load());
}

// Everything a coroutine below may wait on, with the mutex and the lock
// already taken, so that their waits park.
struct Owner {
    fw::AsyncMutex mutex;
    std::optional<fw::AsyncMutex::Guard> mutex_held = mutex.try_lock();
    fw::AsyncRwLock rw;
    std::optional<fw::AsyncRwLock::Guard> rw_held;
    fw::OneShot shot;
    fw::Wakeup wake;
    fw::LatestCell<int> cell{0};
};

struct ParkedWait {
    const char* name;
    fw::Task<void> (*wait)(std::shared_ptr<Owner>);
};

const ParkedWait parked_waits[] = {
    {"a held mutex", [](std::shared_ptr<Owner> o) -> fw::Task<void> { auto g = co_await o->mutex.lock(); }},
    {"a written lock", [](std::shared_ptr<Owner> o) -> fw::Task<void> { auto g = co_await o->rw.read(); }},
    {"a signal never fired", [](std::shared_ptr<Owner> o) -> fw::Task<void> { co_await o->shot.wait(); }},
    {"a wake-up never notified", [](std::shared_ptr<Owner> o) -> fw::Task<void> { co_await o->wake.wait(); }},
    {"a cell never published", [](std::shared_ptr<Owner> o) -> fw::Task<void> { co_await o->cell.changed(1); }},
};

// A coroutine that holds the object whose primitive it waits on (a page
// command queued on the service manager's mutex at exit) goes with its
// runtime, and the object with it, rather than keeping both alive for good.
TEST(RuntimeParked, AWaitOnWhatItsOwnFrameHoldsGoesWithTheRuntime) {
    for (const auto& c : parked_waits) {
        SCOPED_TRACE(c.name);
        // One worker: the hop below runs after the waiter has parked.
        auto rt = std::make_unique<fw::Runtime>(1);
        auto owner = std::make_shared<Owner>();
        rt->block_on([](Owner* o) -> fw::Task<int> {
            o->rw_held.emplace(co_await o->rw.write());
            co_return 0;
        }(owner.get()));
        const std::weak_ptr<Owner> watched = owner;
        rt->spawn(c.wait(std::move(owner)));
        rt->block_on([]() -> fw::Task<int> { co_return 0; }());
        ASSERT_FALSE(watched.expired()) << "the wait ended before the runtime stopped";

        rt->stop();
        rt.reset();
        EXPECT_TRUE(watched.expired()) << "the waiting frame outlived its runtime and kept what it waits on";
    }
}

// A primitive that goes takes the coroutines parked on it with it.
TEST(RuntimeParked, APrimitiveThatGoesDropsItsWaiters) {
    fw::Runtime rt(1);
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    auto shot = std::make_unique<fw::OneShot>();
    rt.spawn([](fw::OneShot* s, [[maybe_unused]] std::shared_ptr<int> keep) -> fw::Task<void> { co_await s->wait(); }(shot.get(), std::move(held)));
    rt.block_on([]() -> fw::Task<int> { co_return 0; }());
    ASSERT_FALSE(watched.expired());
    shot.reset();
    // Frames unwind through their executor.
    rt.block_on([]() -> fw::Task<int> { co_return 0; }());
    EXPECT_TRUE(watched.expired()) << "a waiter outlived the signal it waited on";
}

// A signal can outlive the runtime its waiter came from; a strand's
// executor cannot outlive its context, so the waiter keeps none of its own.
TEST(RuntimeParked, ASignalThatOutlivesItsRuntimeHoldsNoneOfItsStrands) {
    auto shot = std::make_unique<fw::OneShot>();
    {
        fw::Runtime rt(1);
        boost::asio::co_spawn(boost::asio::make_strand(rt.io()),
                              [](fw::OneShot* s) -> fw::Task<void> { co_await s->wait(); }(shot.get()),
                              boost::asio::detached);
        rt.block_on([]() -> fw::Task<int> { co_return 0; }());
        rt.stop();
    }
    // A strand executor still held here would reach into its freed service.
    shot.reset();
}

}  // namespace
