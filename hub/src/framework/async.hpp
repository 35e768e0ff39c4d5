#pragma once

// Coroutine primitives of the runtime: an asynchronous mutex (waiters resume
// in arrival order), a readers-writer lock, a one-shot signal, and blocking
// work moved off the runtime's workers onto a thread of its own.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace device_manager::framework {

namespace detail {
// A suspended coroutine and the executor it resumes on, never inside the caller.
struct Waiter {
    template <class Handler>
    explicit Waiter(Handler&& h)
        : executor(boost::asio::get_associated_executor(h)), handler(std::forward<Handler>(h)) {}
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
    void resume() && {
        boost::asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
    }
};

template <class Handler>
void complete_later(Handler&& handler) {
    Waiter(std::forward<Handler>(handler)).resume();
}
}  // namespace detail

class AsyncMutex {
public:
    // Releases the mutex when it goes; moved, never copied.
    class Guard {
    public:
        explicit Guard(AsyncMutex* m) : _m(m) {}
        Guard(Guard&& o) noexcept : _m(std::exchange(o._m, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                _m = std::exchange(o._m, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() noexcept {
            if (_m) std::exchange(_m, nullptr)->unlock();
        }

    private:
        AsyncMutex* _m;
    };

    boost::asio::awaitable<Guard> lock() {
        // Free: taken without suspending.
        if (auto g = try_lock()) co_return std::move(*g);
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::unique_lock l(_mutex);
                if (!_locked) {
                    _locked = true;
                    l.unlock();
                    detail::complete_later(std::move(handler));
                    return;
                }
                _waiters.emplace_back(std::move(handler));
            },
            boost::asio::use_awaitable);
        co_return Guard(this);
    }

    std::optional<Guard> try_lock() {
        std::lock_guard l(_mutex);
        if (_locked) return std::nullopt;
        _locked = true;
        return Guard(this);
    }

    bool locked() const {
        std::lock_guard l(_mutex);
        return _locked;
    }

private:
    void unlock() noexcept {
        std::optional<detail::Waiter> next;
        {
            std::lock_guard l(_mutex);
            if (_waiters.empty()) {
                _locked = false;
                return;
            }
            next.emplace(std::move(_waiters.front()));
            _waiters.pop_front();
        }
        std::move(*next).resume();
    }

    mutable std::mutex _mutex;
    bool _locked = false;
    std::deque<detail::Waiter> _waiters;
};

// Readers share it, a writer holds it alone; waiters are served in arrival
// order (a run of readers at the head goes in together), so a writer is
// never starved by later readers.
class AsyncRwLock {
public:
    class Guard {
    public:
        Guard(AsyncRwLock* l, bool write) : _l(l), _write(write) {}
        Guard(Guard&& o) noexcept : _l(std::exchange(o._l, nullptr)), _write(o._write) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                _l = std::exchange(o._l, nullptr);
                _write = o._write;
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() noexcept {
            if (_l) std::exchange(_l, nullptr)->unlock(_write);
        }

    private:
        AsyncRwLock* _l;
        bool _write;
    };

    boost::asio::awaitable<Guard> read() {
        auto taking = acquire(false);
        co_return co_await std::move(taking);
    }
    boost::asio::awaitable<Guard> write() {
        auto taking = acquire(true);
        co_return co_await std::move(taking);
    }

private:
    struct Pending {
        bool write;
        detail::Waiter waiter;
    };

    bool free_for(bool write) const { return write ? !_writer && _readers == 0 : !_writer; }

    boost::asio::awaitable<Guard> acquire(bool write) {
        auto initiate = [this, write](auto handler) {
            std::unique_lock l(_mutex);
            if (_queue.empty() && free_for(write)) {
                take(write);
                l.unlock();
                detail::complete_later(std::move(handler));
                return;
            }
            _queue.push_back(Pending{write, detail::Waiter(std::move(handler))});
        };
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                                           boost::asio::use_awaitable);
        co_return Guard(this, write);
    }

    void take(bool write) {
        if (write) _writer = true;
        else ++_readers;
    }

    void unlock(bool write) noexcept {
        std::deque<detail::Waiter> ready;
        {
            std::lock_guard l(_mutex);
            if (write) _writer = false;
            else --_readers;
            while (!_queue.empty() && free_for(_queue.front().write)) {
                take(_queue.front().write);
                ready.push_back(std::move(_queue.front().waiter));
                const bool took_write = _queue.front().write;
                _queue.pop_front();
                if (took_write) break;
            }
        }
        for (auto& w : ready) std::move(w).resume();
    }

    std::mutex _mutex;
    int _readers = 0;
    bool _writer = false;
    std::deque<Pending> _queue;
};

// Fired once from any thread; every wait, earlier or later, then completes.
class OneShot {
public:
    void fire() {
        std::deque<detail::Waiter> waiters;
        {
            std::lock_guard l(_mutex);
            if (_fired) return;
            _fired = true;
            waiters.swap(_waiters);
        }
        for (auto& w : waiters) std::move(w).resume();
    }
    bool fired() const {
        std::lock_guard l(_mutex);
        return _fired;
    }
    boost::asio::awaitable<void> wait() {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::unique_lock l(_mutex);
                if (_fired) {
                    l.unlock();
                    detail::complete_later(std::move(handler));
                    return;
                }
                _waiters.emplace_back(std::move(handler));
            },
            boost::asio::use_awaitable);
    }

private:
    mutable std::mutex _mutex;
    bool _fired = false;
    std::deque<detail::Waiter> _waiters;
};

namespace detail {
// The suspended callers of off_workers on one execution context. A worker
// that finishes hands its caller back through here, and only while the
// context runs: once its runtime stopped (or the context goes), the callers
// still waiting are destroyed there, with the context alive, and a worker
// finishing later drops its result instead of posting into a dead context.
class OffWorkerCallers {
public:
    using Handler = boost::asio::any_completion_handler<void()>;

    // 0 when the context has already stopped: the handler is dropped.
    std::uint64_t park(boost::asio::any_io_executor executor, Handler handler) {
        std::lock_guard l(_mutex);
        if (_closed) return 0;
        const auto id = ++_next;
        _parked.emplace(id, Parked{std::move(executor), std::move(handler)});
        return id;
    }
    // The worker's end: resumes its caller on the caller's executor.
    void resume(std::uint64_t id) {
        std::lock_guard l(_mutex);
        const auto it = _parked.find(id);
        if (_closed || it == _parked.end()) return;
        auto parked = std::move(it->second);
        _parked.erase(it);
        // Under the lock, so that close() cannot run between the check and the post.
        boost::asio::post(parked.executor, std::move(parked.handler));
    }
    void close() noexcept {
        std::map<std::uint64_t, Parked> parked;
        {
            std::lock_guard l(_mutex);
            _closed = true;
            parked.swap(_parked);
        }
        // Dropped outside the lock; a coroutine's frames then unwind on its
        // executor, so a stopped context destroys them when it goes.
    }

private:
    struct Parked {
        boost::asio::any_io_executor executor;
        Handler handler;
    };
    std::mutex _mutex;
    bool _closed = false;
    std::uint64_t _next = 0;
    std::map<std::uint64_t, Parked> _parked;
};

// Ties an OffWorkerCallers to its execution context: closed when the
// context shuts down, which comes before the context's scheduler goes.
class OffWorkerService : public boost::asio::execution_context::service {
public:
    using key_type = OffWorkerService;
    static inline boost::asio::execution_context::id id;

    explicit OffWorkerService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), _callers(std::make_shared<OffWorkerCallers>()) {}
    const std::shared_ptr<OffWorkerCallers>& callers() const noexcept { return _callers; }

private:
    void shutdown() override { _callers->close(); }
    std::shared_ptr<OffWorkerCallers> _callers;
};

// The stopped runtime's end of the callers still waiting on workers.
inline void close_off_workers(boost::asio::execution_context& context) {
    boost::asio::use_service<OffWorkerService>(context).callers()->close();
}
}  // namespace detail

// Runs `f` on a thread of its own and resumes the caller with its result, so
// that a blocking call never holds one of the runtime's few workers. A
// worker that finishes after the caller's runtime stopped drops its result:
// the caller is never resumed, and goes with its runtime.
//
// Not a coroutine of its own, and what is left in the initiation once it ran
// owns nothing: gcc 12 releases a suspended caller's temporaries twice when
// that caller is destroyed with its runtime, so the result travels only
// between the worker and the parked handler.
template <class F>
auto off_workers(F f) {
    using R = decltype(f());
    static_assert(!std::is_void_v<R>, "off_workers runs a function that returns a value");
    auto initiate = [f = std::move(f)](auto handler) mutable {
        auto ex = boost::asio::get_associated_executor(handler);
        auto callers =
            boost::asio::use_service<detail::OffWorkerService>(boost::asio::query(ex, boost::asio::execution::context))
                .callers();
        auto slot = std::make_shared<std::optional<R>>();
        // The parked caller keeps its context's run() from returning for want of work.
        auto work = boost::asio::make_work_guard(ex);
        const auto id =
            callers->park(ex, [handler = std::move(handler), work = std::move(work), slot]() mutable {
                work.reset();
                auto value = std::move(**slot);
                slot.reset();
                std::move(handler)(std::move(value));
            });
        if (id == 0) return;
        std::thread([f = std::move(f), slot = std::move(slot), callers = std::move(callers), id]() mutable {
            {
                auto run = std::move(f);
                slot->emplace(run());
            }
            slot.reset();
            callers->resume(id);
        }).detach();
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(std::move(initiate),
                                                                                      boost::asio::use_awaitable);
}

}  // namespace device_manager::framework
