#pragma once

// Coroutine primitives of the runtime: an asynchronous mutex (waiters resume
// in arrival order), a readers-writer lock, a one-shot signal, a wake-up for
// waits on several sources, a latest-value cell, an unbounded queue, and
// blocking work moved off the runtime's workers onto a thread of its own.

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace device_manager::framework {

namespace detail {
// The suspended coroutines parked on one execution context: the callers of
// off_workers and the waiters of the primitives below. Each is resumed
// through here, and only while the context runs: once its runtime stopped
// (or the context goes), the ones still waiting are destroyed there, with
// the context alive. A frame that owns what it waits on (a coroutine
// holding the object whose mutex it queues on) would otherwise keep itself
// alive for good.
class ParkedCallers {
public:
    using Handler = boost::asio::any_completion_handler<void()>;

    // 0 when the context has already stopped: neither is taken then.
    std::uint64_t park(boost::asio::any_io_executor& executor, Handler& handler) {
        std::lock_guard l(_mutex);
        if (_closed) return 0;
        const auto id = ++_next;
        _parked.emplace(id, Parked{std::move(executor), std::move(handler)});
        return id;
    }
    // Resumes the parked caller on its own executor.
    void resume(std::uint64_t id) {
        std::lock_guard l(_mutex);
        const auto it = _parked.find(id);
        if (_closed || it == _parked.end()) return;
        auto parked = std::move(it->second);
        _parked.erase(it);
        // Under the lock, so that close() cannot run between the check and the post.
        boost::asio::post(parked.executor, std::move(parked.handler));
    }
    // Destroys the parked caller without resuming it, outside the lock: its
    // frames may end other waits.
    void drop(std::uint64_t id) noexcept {
        std::optional<Parked> gone;
        {
            std::lock_guard l(_mutex);
            const auto it = _parked.find(id);
            if (it == _parked.end()) return;
            gone.emplace(std::move(it->second));
            _parked.erase(it);
        }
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

// Ties a ParkedCallers to its execution context: closed when the context
// shuts down, which comes before the context's scheduler goes.
class ParkedService : public boost::asio::execution_context::service {
public:
    using key_type = ParkedService;
    static inline boost::asio::execution_context::id id;

    explicit ParkedService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), _callers(std::make_shared<ParkedCallers>()) {}
    const std::shared_ptr<ParkedCallers>& callers() const noexcept { return _callers; }

private:
    void shutdown() override { _callers->close(); }
    std::shared_ptr<ParkedCallers> _callers;
};

inline std::shared_ptr<ParkedCallers> parked_callers(const boost::asio::any_io_executor& ex) {
    return boost::asio::use_service<ParkedService>(boost::asio::query(ex, boost::asio::execution::context)).callers();
}

// The stopped runtime's end of the callers still parked on it.
inline void close_parked_callers(boost::asio::execution_context& context) {
    boost::asio::use_service<ParkedService>(context).callers()->close();
}

// A suspended coroutine and the executor it resumes on, never inside the
// caller. Parked with its context, which then holds both: a waiter can
// outlive its context, and a strand's executor must not. One that comes
// after the context stopped is kept here and goes with its waiter.
class Waiter {
public:
    template <class Handler>
    explicit Waiter(Handler&& h)
        : _executor(boost::asio::get_associated_executor(h)), _handler(std::forward<Handler>(h)),
          _callers(parked_callers(_executor)), _id(_callers->park(_executor, _handler)) {}
    Waiter(Waiter&& o) noexcept
        : _executor(std::move(o._executor)), _handler(std::move(o._handler)), _callers(std::move(o._callers)),
          _id(std::exchange(o._id, 0)) {}
    Waiter& operator=(Waiter&& o) noexcept {
        if (this != &o) {
            drop();
            _executor = std::move(o._executor);
            _handler = std::move(o._handler);
            _callers = std::move(o._callers);
            _id = std::exchange(o._id, 0);
        }
        return *this;
    }
    ~Waiter() { drop(); }
    void resume() && {
        if (_id != 0) {
            _callers->resume(std::exchange(_id, 0));
            return;
        }
        if (_handler) boost::asio::post(_executor, std::move(_handler));
    }

private:
    void drop() noexcept {
        if (_id != 0) _callers->drop(std::exchange(_id, 0));
    }
    boost::asio::any_io_executor _executor;
    ParkedCallers::Handler _handler;
    std::shared_ptr<ParkedCallers> _callers;
    std::uint64_t _id;
};

template <class Handler>
void complete_later(Handler&& handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, [h = ParkedCallers::Handler(std::forward<Handler>(handler))]() mutable { std::move(h)(); });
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


// Wakes the one coroutine that waits on several sources: each source calls
// notify when it has something, from any thread. A notify while nobody waits
// is kept for the next wait, so the waiter examines its sources, finds them
// empty, waits, and misses nothing that came meanwhile.
class Wakeup {
public:
    void notify() {
        std::optional<detail::Waiter> waiter;
        {
            std::lock_guard l(_mutex);
            if (!_waiter) {
                _pending = true;
                return;
            }
            waiter.emplace(std::move(*_waiter));
            _waiter.reset();
        }
        std::move(*waiter).resume();
    }
    boost::asio::awaitable<void> wait() {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::unique_lock l(_mutex);
                if (_pending) {
                    _pending = false;
                    l.unlock();
                    detail::complete_later(std::move(handler));
                    return;
                }
                _waiter.emplace(std::move(handler));
            },
            boost::asio::use_awaitable);
    }

private:
    std::mutex _mutex;
    bool _pending = false;
    std::optional<detail::Waiter> _waiter;
};

// Holds only the latest value, with a version counted from 1 for the first.
// Publishing replaces the value, resumes every waiter and wakes every
// subscribed wake-up; each receiver keeps the version it last took, so it
// sees a change once however many publications it missed. Closed when its
// publisher is gone: receivers keep the last value and wait no more.
template <class T>
class LatestCell {
public:
    explicit LatestCell(T initial) : _value(std::move(initial)) {}

    void publish(T value) {
        {
            std::lock_guard l(_mutex);
            _value = std::move(value);
            ++_version;
        }
        wake_all();
    }
    void close() {
        {
            std::lock_guard l(_mutex);
            _closed = true;
        }
        wake_all();
    }
    bool closed() const {
        std::lock_guard l(_mutex);
        return _closed;
    }
    std::uint64_t version() const {
        std::lock_guard l(_mutex);
        return _version;
    }
    // A copy of the value and its version.
    std::pair<T, std::uint64_t> latest() const {
        std::lock_guard l(_mutex);
        return {_value, _version};
    }
    // Wakes `w` on every later publication and on close, while it lives.
    void subscribe(const std::shared_ptr<Wakeup>& w) {
        std::lock_guard l(_mutex);
        std::erase_if(_subscribers, [](const std::weak_ptr<Wakeup>& s) { return s.expired(); });
        _subscribers.push_back(w);
    }
    // Completes once the version is newer than `seen` or the cell is closed.
    boost::asio::awaitable<void> changed(std::uint64_t seen) {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this, seen](auto handler) {
                std::unique_lock l(_mutex);
                if (_version > seen || _closed) {
                    l.unlock();
                    detail::complete_later(std::move(handler));
                    return;
                }
                _waiters.emplace_back(std::move(handler));
            },
            boost::asio::use_awaitable);
    }

private:
    void wake_all() {
        std::deque<detail::Waiter> waiters;
        std::vector<std::shared_ptr<Wakeup>> wakes;
        {
            std::lock_guard l(_mutex);
            waiters.swap(_waiters);
            for (const auto& s : _subscribers)
                if (auto w = s.lock()) wakes.push_back(std::move(w));
        }
        for (auto& w : waiters) std::move(w).resume();
        for (auto& w : wakes) w->notify();
    }

    mutable std::mutex _mutex;
    T _value;
    std::uint64_t _version = 1;
    bool _closed = false;
    std::deque<detail::Waiter> _waiters;
    std::vector<std::weak_ptr<Wakeup>> _subscribers;
};

// One receiver of a LatestCell: what it has taken so far.
template <class T>
class LatestReceiver {
public:
    explicit LatestReceiver(std::shared_ptr<LatestCell<T>> cell)
        : _cell(std::move(cell)), _seen(_cell->version()) {}
    // A receiver of its own that has seen what this one has.
    LatestReceiver another() const { return LatestReceiver(_cell, _seen); }

    bool has_changed() const { return _cell->version() > _seen; }
    bool closed() const { return _cell->closed(); }
    // The latest value, marked as seen.
    T take() {
        auto [value, version] = _cell->latest();
        _seen = version;
        return std::move(value);
    }
    // The latest value, leaving it unseen.
    T peek() const { return _cell->latest().first; }
    void subscribe(const std::shared_ptr<Wakeup>& w) const { _cell->subscribe(w); }
    // Completes once there is a value newer than the one taken, or on close.
    boost::asio::awaitable<void> changed() { return _cell->changed(_seen); }

private:
    LatestReceiver(std::shared_ptr<LatestCell<T>> cell, std::uint64_t seen) : _cell(std::move(cell)), _seen(seen) {}
    std::shared_ptr<LatestCell<T>> _cell;
    std::uint64_t _seen;
};

// A queue without bound whose sends never block, for one receiver that waits
// through a wake-up. Either end may close it: a send to a closed queue
// answers false and keeps nothing; a receiver drains what came before the
// close, then sees it closed.
template <class T>
class UnboundedQueue {
public:
    bool send(T value) {
        std::shared_ptr<Wakeup> wake;
        {
            std::lock_guard l(_mutex);
            if (_closed) return false;
            _items.push_back(std::move(value));
            wake = _wake.lock();
        }
        if (wake) wake->notify();
        return true;
    }
    std::optional<T> try_receive() {
        std::lock_guard l(_mutex);
        if (_items.empty()) return std::nullopt;
        auto v = std::move(_items.front());
        _items.pop_front();
        return v;
    }
    // Closed, and nothing left to take.
    bool finished() const {
        std::lock_guard l(_mutex);
        return _closed && _items.empty();
    }
    bool closed() const {
        std::lock_guard l(_mutex);
        return _closed;
    }
    void close() {
        std::shared_ptr<Wakeup> wake;
        {
            std::lock_guard l(_mutex);
            _closed = true;
            wake = _wake.lock();
        }
        if (wake) wake->notify();
    }
    // The receiver's wake-up, told of every send and of the close.
    void set_wakeup(const std::shared_ptr<Wakeup>& w) {
        bool ready;
        {
            std::lock_guard l(_mutex);
            _wake = w;
            ready = _closed || !_items.empty();
        }
        if (ready && w) w->notify();
    }

private:
    mutable std::mutex _mutex;
    std::deque<T> _items;
    bool _closed = false;
    std::weak_ptr<Wakeup> _wake;
};

// A reply given at most once. The sending end that goes without answering
// drops the reply, which the receiving end sees as none.
template <class T>
class ReplySlot {
public:
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        OneShot done;
    };
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : _s(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) {
                drop();
                _s = std::move(o._s);
            }
            return *this;
        }
        ~Sender() { drop(); }
        void send(T value) {
            if (!_s) return;
            {
                std::lock_guard l(_s->mutex);
                _s->value.emplace(std::move(value));
            }
            std::exchange(_s, nullptr)->done.fire();
        }

    private:
        void drop() {
            if (_s) std::exchange(_s, nullptr)->done.fire();
        }
        std::shared_ptr<State> _s;
    };

    ReplySlot() : _s(std::make_shared<State>()) {}
    Sender sender() const { return Sender(_s); }
    // The reply, or none when it was dropped.
    boost::asio::awaitable<std::optional<T>> receive() {
        co_await _s->done.wait();
        std::lock_guard l(_s->mutex);
        co_return std::move(_s->value);
    }

private:
    std::shared_ptr<State> _s;
};


// Runs `f` on a thread of its own and resumes the caller with its result, so
// that a blocking call never holds one of the runtime's few workers. A
// worker that finishes after the caller's runtime stopped drops its result:
// the caller is never resumed, and goes with its runtime.
//
// Not a coroutine of its own, and what is left in the initiation once it ran
// owns nothing: the result travels only between the worker and the parked
// handler. Callers name `f` before they await: gcc 12 destroys twice a lambda
// that owns its captures when it is built inside the awaited expression.
template <class F>
auto off_workers(F f) {
    using R = decltype(f());
    static_assert(!std::is_void_v<R>, "off_workers runs a function that returns a value");
    auto initiate = [f = std::move(f)](auto handler) mutable {
        auto ex = boost::asio::get_associated_executor(handler);
        auto callers = detail::parked_callers(ex);
        auto slot = std::make_shared<std::optional<R>>();
        // The parked caller keeps its context's run() from returning for want of work.
        auto work = boost::asio::make_work_guard(ex);
        detail::ParkedCallers::Handler resume(
            [handler = std::move(handler), work = std::move(work), slot]() mutable {
                work.reset();
                auto value = std::move(**slot);
                slot.reset();
                std::move(handler)(std::move(value));
            });
        const auto id = callers->park(ex, resume);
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

namespace detail {
template <class F>
boost::asio::awaitable<void> watch_fired(std::weak_ptr<OneShot> weak_signal, F then) {
    OneShot* signal = nullptr;
    if (auto s = weak_signal.lock()) signal = s.get();
    else co_return;
    auto waiting = signal->wait();
    co_await std::move(waiting);
    then();
}
}  // namespace detail

// Runs `then` on `ex` once `signal` fires. Holds the signal weakly: a signal
// that never fires then goes with its owner, and the watch with it.
template <class F>
void when_fired(const boost::asio::any_io_executor& ex, std::weak_ptr<OneShot> signal, F then) {
    boost::asio::co_spawn(ex, detail::watch_fired(std::move(signal), std::move(then)), boost::asio::detached);
}

// Where work raced against a cancel leaves its outcome. The work holds it;
// the cancel's watch holds it weakly, so a wait abandoned on the cancel
// leaves the work to finish into a slot nobody reads.
template <class R>
class CancellableResult {
public:
    // From the work's end, once: its value, or the exception it threw.
    void finish(std::optional<R> value, std::exception_ptr error) {
        std::lock_guard l(_mutex);
        _value = std::move(value);
        _error = error;
        _finished = true;
    }
    // Wakes the wait; a wake before finish() reads as the cancel.
    void wake() { _done.fire(); }

    // The work's value, none when `cancel` fired first; the work's exception
    // is thrown again here.
    static boost::asio::awaitable<std::optional<R>> wait(std::shared_ptr<CancellableResult> self,
                                                         std::shared_ptr<OneShot> cancel) {
        const auto ex = co_await boost::asio::this_coro::executor;
        when_fired(ex, std::move(cancel), [weak = std::weak_ptr<CancellableResult>(self)] {
            if (auto s = weak.lock()) s->wake();
        });
        auto waiting = self->_done.wait();
        co_await std::move(waiting);
        std::lock_guard l(self->_mutex);
        if (!self->_finished) co_return std::nullopt;
        if (self->_error) std::rethrow_exception(self->_error);
        co_return std::move(self->_value);
    }

private:
    std::mutex _mutex;
    std::optional<R> _value;
    std::exception_ptr _error;
    bool _finished = false;
    OneShot _done;
};

// As off_workers, raced against `cancel`: none when the cancel fires first.
// The thread owns the result's slot and a token of the runtime's life, so a
// wait abandoned on cancel leaves the thread to finish into a slot nobody
// reads, and a thread finishing after its runtime stopped touches nothing of
// it. An exception of `f` is thrown again in the caller.
template <class F>
auto off_workers_until(F f, std::shared_ptr<OneShot> cancel)
    -> boost::asio::awaitable<std::optional<decltype(f())>> {
    using R = decltype(f());
    auto shared = std::make_shared<CancellableResult<R>>();
    auto ex = co_await boost::asio::this_coro::executor;
    auto callers = detail::parked_callers(ex);
    detail::ParkedCallers::Handler wake([shared] { shared->wake(); });
    const auto id = callers->park(ex, wake);
    if (id == 0) co_return std::nullopt;
    std::thread([f = std::move(f), shared, callers = std::move(callers), id]() mutable {
        {
            auto run = std::move(f);
            std::optional<R> value;
            std::exception_ptr error;
            try {
                value.emplace(run());
            } catch (...) {
                error = std::current_exception();
            }
            shared->finish(std::move(value), error);
        }
        shared.reset();
        callers->resume(id);
    }).detach();
    auto waiting = CancellableResult<R>::wait(std::move(shared), std::move(cancel));
    co_return co_await std::move(waiting);
}

}  // namespace device_manager::framework
