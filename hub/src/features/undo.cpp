#include "features/undo.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/async.hpp"
#include "framework/runtime.hpp"
#include "framework/runtime_current.hpp"

namespace device_manager::features::undo {

namespace {

using framework::OneShot;
using framework::Task;
using service::session_socket::StopWatch;

struct State {
    std::mutex mutex;
    std::shared_ptr<Clock> clock;  // none: the steady clock
    std::shared_ptr<OneShot> quit = std::make_shared<OneShot>();
    std::map<std::string, ExitUndo> undos;
};

State& state() {
    static State s;
    return s;
}

std::shared_ptr<OneShot> quit_signal() {
    std::lock_guard l(state().mutex);
    return state().quit;
}

}  // namespace

std::shared_ptr<Clock> clock() {
    static const auto steady = Clock::steady();
    std::lock_guard l(state().mutex);
    return state().clock ? state().clock : steady;
}

bool quitting() { return quit_signal()->fired(); }

namespace {

// A stop watch wakes on its caller's executor and arms its sleeps there: the
// quit and the undos' ends fire from any worker, so both go on one strand.
// On a runtime, a strand of its io_context: one over the type-erased
// executor is shared through a count that ThreadSanitizer cannot follow.
template <class T>
Task<T> on_a_strand(Task<T> body) {
    if (auto* runtime = framework::current_runtime())
        co_return co_await boost::asio::co_spawn(boost::asio::make_strand(runtime->io()), std::move(body),
                                                 boost::asio::use_awaitable);
    const auto ex = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(body), boost::asio::use_awaitable);
}

Task<bool> retry_here(std::function<Task<bool>()> attempt) {
    const auto c = clock();
    auto watching = StopWatch::watch(quit_signal());
    const auto stop = co_await std::move(watching);
    for (const auto pause : retry_pauses) {
        auto sleeping = c->sleep(pause, *stop);
        if (co_await std::move(sleeping)) co_return false;
        auto trying = attempt();
        if (co_await std::move(trying)) co_return true;
    }
    co_return false;
}

}  // namespace

Task<bool> retry_on_schedule(std::function<Task<bool>()> attempt) { return on_a_strand(retry_here(std::move(attempt))); }

std::chrono::milliseconds ExitBudget::left() const {
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(_deadline - _clock->now());
    return std::max(rest, std::chrono::milliseconds(1));
}

bool ExitBudget::spent() const { return _clock->now() >= _deadline; }

void add_exit_undo(std::string name, ExitUndo undo) {
    std::lock_guard l(state().mutex);
    state().undos[std::move(name)] = std::move(undo);
}

namespace {

Task<void> run_exit_undos_here(std::chrono::milliseconds bound) {
    // Shared with the undos' ends: one still running past the bound keeps
    // its function (and what that captured) alive.
    auto undos = std::make_shared<std::vector<ExitUndo>>();
    std::shared_ptr<OneShot> quit;
    {
        std::lock_guard l(state().mutex);
        for (const auto& [name, undo] : state().undos) undos->push_back(undo);
        quit = state().quit;
    }
    quit->fire();
    const auto c = clock();
    const ExitBudget budget(c, c->now() + bound);

    // The last undo to end wakes the wait.
    auto all_done = std::make_shared<OneShot>();
    auto remaining = std::make_shared<std::atomic<std::size_t>>(undos->size());
    if (undos->empty()) all_done->fire();
    const auto ex = co_await boost::asio::this_coro::executor;
    for (auto& undo : *undos) {
        boost::asio::co_spawn(ex, undo(budget), [all_done, remaining, undos](std::exception_ptr) {
            if (remaining->fetch_sub(1) == 1) all_done->fire();
        });
    }
    auto watching = StopWatch::watch(all_done);
    const auto stop = co_await std::move(watching);
    auto waiting = c->sleep(bound, *stop);
    co_await std::move(waiting);
    // Ends the watch when an undo is still running.
    all_done->fire();
}

}  // namespace

Task<void> run_exit_undos(std::chrono::milliseconds bound) { return on_a_strand(run_exit_undos_here(bound)); }

void set_clock_for_test(std::shared_ptr<Clock> c) {
    std::lock_guard l(state().mutex);
    state().clock = std::move(c);
}

void reset_for_test() {
    std::shared_ptr<OneShot> old;
    {
        std::lock_guard l(state().mutex);
        old = std::exchange(state().quit, std::make_shared<OneShot>());
        state().undos.clear();
    }
    old->fire();
}

}  // namespace device_manager::features::undo
