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

// What the caller, its worker and the test share, kept by the test until the
// worker has dropped its result. Caller and worker hold plain pointers only,
// so that nothing there owns anything: under gcc 12 a lambda owning its
// captures, built inside the awaited expression, was destroyed twice (clang's
// AddressSanitizer sees no such release).
struct Scene {
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::shared_ptr<std::promise<void>> result_gone = std::make_shared<std::promise<void>>();
    std::shared_ptr<std::promise<void>> caller_gone = std::make_shared<std::promise<void>>();
    std::atomic<bool> resumed{false};
};

fw::Task<void> wait_on_worker(Scene* scene) {
    Tracked frame_local(scene->caller_gone);
    auto r = co_await fw::off_workers([scene] {
        scene->started.set_value();
        scene->released.wait();
        return Tracked(scene->result_gone);
    });
    scene->resumed = true;
}

// A worker that outlives its runtime: the waiting caller goes with the
// runtime, and the result that comes later is dropped on the worker
// without touching the runtime, which no longer exists by then.
TEST(OffWorkers, AWorkerEndingAfterItsRuntimeStoppedDropsItsResult) {
    auto rt = std::make_unique<fw::Runtime>(2);
    auto scene = std::make_shared<Scene>();
    auto result_gone = scene->result_gone->get_future();
    auto caller_gone = scene->caller_gone->get_future();

    rt->spawn(wait_on_worker(scene.get()));
    ASSERT_EQ(scene->started.get_future().wait_for(60s), std::future_status::ready) << "the worker never started";

    rt->stop();
    rt.reset();
    ASSERT_EQ(caller_gone.wait_for(0s), std::future_status::ready) << "the waiting caller outlived its runtime";

    scene->release.set_value();
    ASSERT_EQ(result_gone.wait_for(60s), std::future_status::ready) << "the worker never dropped its result";
    EXPECT_FALSE(scene->resumed);
}

}  // namespace
