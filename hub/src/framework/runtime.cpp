#include "framework/runtime.hpp"

#include "framework/async.hpp"
#include "framework/runtime_current.hpp"

namespace device_manager::framework {

void MainQueue::post(std::function<void()> job) {
    std::function<void()> waker;
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
        waker = _waker;
    }
    _cv.notify_all();
    if (waker) waker();
}

void MainQueue::set_waker(std::function<void()> waker) {
    std::lock_guard lock(_mutex);
    _waker = std::move(waker);
}

void MainQueue::run_pending() {
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(_mutex);
        jobs.swap(_jobs);
    }
    for (auto& j : jobs) j();
}

bool MainQueue::run_one(std::chrono::milliseconds timeout) {
    std::function<void()> job;
    {
        std::unique_lock lock(_mutex);
        if (!_cv.wait_for(lock, timeout, [&] { return !_jobs.empty(); })) return false;
        job = std::move(_jobs.front());
        _jobs.pop_front();
    }
    job();
    return true;
}

namespace {
thread_local Runtime* running_here = nullptr;
}

Runtime::Runtime(unsigned threads)
    : _work(boost::asio::make_work_guard(_io)), _lockstep_work(boost::asio::make_work_guard(_lockstep)) {
    for (unsigned i = 0; i < threads; ++i)
        _threads.emplace_back([this] {
            running_here = this;
            _io.run();
        });
    _threads.emplace_back([this] {
        running_here = this;
        _lockstep.run();
    });
}

Runtime* current_runtime() noexcept { return running_here; }

Runtime::~Runtime() { stop(); }

void Runtime::spawn(Task<void> task) { boost::asio::co_spawn(_io, std::move(task), boost::asio::detached); }

void Runtime::stop() {
    _work.reset();
    _lockstep_work.reset();
    _io.stop();
    _lockstep.stop();
    for (auto& t : _threads)
        if (t.joinable()) t.join();
    _threads.clear();
    // Callers still waiting on blocking workers or on a primitive go now, with
    // the context alive.
    detail::close_parked_callers(_io);
    detail::close_parked_callers(_lockstep);
}

}  // namespace device_manager::framework
