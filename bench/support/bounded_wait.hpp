#pragma once

// Every wait of a benchmark has a bound: a reply lost to a peer's time-out (or
// any other way) ends the program with one line saying what did not come,
// instead of leaving it waiting for ever.
//
//   korva::bench::reply_signal replies;       // the listener calls replies.bump()
//   const auto seen = replies.count();
//   send();
//   replies.wait_past(seen, "the arm's reply to a force");
//
// The signal waits on the futex the way std::atomic::wait does, so the figure
// it takes part in costs what it did before; std::atomic::wait has no bound.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace korva::bench {

// Far beyond any reply or start-up on a loaded machine, and far below what
// anyone waits for a benchmark.
inline constexpr std::chrono::seconds k_wait_bound{20};

// One line on stderr, then the process ends at once and fails: the threads
// still blocked on the lost reply cannot hold it up.
[[noreturn]] inline void end_run(const char* what, const char* why) {
    std::fprintf(stderr, "benchmark: %s %s; no figure of this run holds\n", what, why);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

[[noreturn]] inline void wait_ran_out(const char* what, std::chrono::nanoseconds bound = k_wait_bound) {
    char why[64];
    std::snprintf(why, sizeof why, "did not come within %.0f s",
                  std::chrono::duration<double>(bound).count());
    end_run(what, why);
}

// A reply the client itself gave up on.
[[noreturn]] inline void reply_lost(const char* what) {
    end_run(what, "was lost to the client's reply time-out");
}

// Until `done()`, at most `bound`; ends the program as above when it runs out.
template <class Done>
void wait_until(Done&& done, const char* what, std::chrono::nanoseconds bound = k_wait_bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The clock is read now and then only: the loop may be what is measured.
    for (unsigned spins = 1; !done(); ++spins) {
        if (spins % 256 == 0 && std::chrono::steady_clock::now() >= deadline) wait_ran_out(what, bound);
        std::this_thread::yield();
    }
}

// Bounds what cannot take a bound of its own without changing the figure (a
// blocking read on a socket or a pty): while it lives, a watcher ends the
// program as above once `bound` has passed.
//
//   korva::bench::stall_guard guard("the echo server's replies", std::chrono::minutes(2));
class stall_guard {
public:
    explicit stall_guard(const char* what, std::chrono::nanoseconds bound = std::chrono::minutes(2))
        : _watcher([this, what, bound] {
              std::unique_lock lock(_mutex);
              if (!_changed.wait_for(lock, bound, [this] { return _done; })) wait_ran_out(what, bound);
          }) {}
    ~stall_guard() {
        {
            std::lock_guard lock(_mutex);
            _done = true;
        }
        _changed.notify_one();
        _watcher.join();
    }
    stall_guard(const stall_guard&) = delete;
    stall_guard& operator=(const stall_guard&) = delete;

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _done = false;
    std::thread _watcher;  // last: starts once the rest is there
};

// A count that one thread raises and another waits to see pass a value.
class reply_signal {
public:
    std::uint32_t count() const noexcept { return _count.load(std::memory_order_acquire); }

    void bump() noexcept {
        _count.fetch_add(1, std::memory_order_seq_cst);
        if (_waiters.load(std::memory_order_seq_cst) > 0)
            ::syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

    // True once the count differs from `seen`; false when `bound` ran out first.
    bool try_wait_past(std::uint32_t seen, std::chrono::nanoseconds bound) noexcept {
        if (count() != seen) return true;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        _waiters.fetch_add(1, std::memory_order_seq_cst);
        bool passed = true;
        while (_count.load(std::memory_order_seq_cst) == seen) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) {
                passed = false;
                break;
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec ts{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            // Returns at once when the count has moved (EAGAIN), on a wake or at the time-out.
            ::syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
        }
        _waiters.fetch_sub(1, std::memory_order_seq_cst);
        return passed;
    }

    // As above; a count that does not move ends the program, saying `what`.
    void wait_past(std::uint32_t seen, const char* what, std::chrono::nanoseconds bound = k_wait_bound) noexcept {
        if (!try_wait_past(seen, bound)) wait_ran_out(what, bound);
    }

private:
    std::uint32_t* word() noexcept { return reinterpret_cast<std::uint32_t*>(&_count); }

    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    std::atomic<std::uint32_t> _count{0};
    std::atomic<int> _waiters{0};
};

}  // namespace korva::bench
