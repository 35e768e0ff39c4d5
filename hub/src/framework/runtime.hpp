#pragma once

// The asynchronous runtime: an io_context run by a small thread pool, with
// coroutines; and the main thread's job queue, which the window loop drains
// and which can wait on a runtime task.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace device_manager::framework {

template <class T>
using Task = boost::asio::awaitable<T>;

// Jobs for the main thread. Posting is thread-safe; the waker tells the window
// loop that jobs are waiting (it is called on the posting thread).
class MainQueue {
public:
    void post(std::function<void()> job);
    void set_waker(std::function<void()> waker);
    // Runs every job queued now; main thread only.
    void run_pending();
    // Waits up to `timeout` for a job and runs it; false when none came.
    bool run_one(std::chrono::milliseconds timeout);

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<std::function<void()>> _jobs;
    std::function<void()> _waker;
};

class Runtime {
public:
    explicit Runtime(unsigned threads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() noexcept { return _io; }
    // A context run by one thread of its own, for work in lock step with a
    // peer (one message in, one out): every completion and hand-off runs on
    // the thread that got it, with no other worker to wake on the way.
    boost::asio::io_context& lockstep() noexcept { return _lockstep; }
    MainQueue& main() noexcept { return _main; }

    void spawn(Task<void> task);
    template <class F>
    void post(F&& f) {
        boost::asio::post(_io, std::forward<F>(f));
    }
    // Main thread: runs the task on the pool and waits for it, running main
    // jobs meanwhile so that the task may hand work to the main thread.
    template <class T>
    T block_on(Task<T> task) {
        auto done = std::make_shared<std::promise<T>>();
        auto future = done->get_future();
        boost::asio::co_spawn(_io, std::move(task), [done, this](std::exception_ptr e, auto... value) {
            if (e) done->set_exception(e);
            else done->set_value(std::move(value)...);
            _main.post([] {});
        });
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            _main.run_one(std::chrono::milliseconds(50));
        return future.get();
    }
    // Stops the pool; queued work is dropped. Idempotent.
    void stop();

private:
    boost::asio::io_context _io;
    boost::asio::io_context _lockstep{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _lockstep_work;
    std::vector<std::thread> _threads;
    MainQueue _main;
};

}  // namespace device_manager::framework
