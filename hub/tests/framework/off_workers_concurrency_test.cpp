#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "framework/async.hpp"
#include "framework/runtime.hpp"

namespace {

namespace fw = device_manager::framework;
using namespace std::chrono_literals;

// Says when it goes; its moved-from husks say nothing.
struct Tracked {
    explicit Tracked(std::shared_ptr<std::promise<void>> gone) : _gone(std::move(gone)) {}
    Tracked(Tracked&& other) noexcept = default;
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() {
        if (_gone) _gone->set_value();
    }
    std::shared_ptr<std::promise<void>> _gone;
};

TEST(OffWorkers, ResumesTheCallerWithTheResultOnItsRuntime) {
    fw::Runtime rt(2);
    const auto caller = rt.block_on([]() -> fw::Task<std::thread::id> {
        const auto worker = co_await fw::off_workers([] { return std::this_thread::get_id(); });
        EXPECT_NE(worker, std::this_thread::get_id());
        co_return std::this_thread::get_id();
    }());
    EXPECT_NE(caller, std::this_thread::get_id());
}

// The coroutine's state lives in its parameters: a lambda's captures would
// not outlive the spawning expression.
fw::Task<void> wait_on_worker(std::promise<void>* started, std::shared_future<void> released,
                              std::shared_ptr<std::promise<void>> result_gone,
                              std::shared_ptr<std::promise<void>> caller_gone, std::atomic<bool>* resumed) {
    Tracked frame_local(std::move(caller_gone));
    auto r = co_await fw::off_workers([started, released, result_gone] {
        started->set_value();
        released.wait();
        return Tracked(result_gone);
    });
    *resumed = true;
}

// A worker that outlives its runtime: the waiting caller goes with the
// runtime, and the result that comes later is dropped on the worker
// without touching the runtime, which no longer exists by then.
TEST(OffWorkers, AWorkerEndingAfterItsRuntimeStoppedDropsItsResult) {
    auto rt = std::make_unique<fw::Runtime>(2);
    std::promise<void> started, release;
    auto released = release.get_future().share();
    auto result_gone = std::make_shared<std::promise<void>>();
    auto result_gone_seen = result_gone->get_future();
    auto caller_gone = std::make_shared<std::promise<void>>();
    auto caller_gone_seen = caller_gone->get_future();
    std::atomic<bool> resumed{false};

    rt->spawn(wait_on_worker(&started, released, result_gone, caller_gone, &resumed));
    ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready) << "the worker never started";

    rt->stop();
    rt.reset();
    ASSERT_EQ(caller_gone_seen.wait_for(0s), std::future_status::ready) << "the waiting caller outlived its runtime";

    release.set_value();
    ASSERT_EQ(result_gone_seen.wait_for(60s), std::future_status::ready) << "the worker never dropped its result";
    EXPECT_FALSE(resumed);
}

}  // namespace
