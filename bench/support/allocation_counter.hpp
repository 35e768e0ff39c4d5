#pragma once

#include <cstdint>

namespace korva::bench {

// Every operator new of the program (each form: arrays, aligned, nothrow),
// on any thread.
std::uint64_t allocations() noexcept;

// Only those made on threads that called count_this_thread(true), for
// benchmarks whose peers (a simulated device) allocate on threads of their own.
std::uint64_t counted_thread_allocations() noexcept;
void count_this_thread(bool counted) noexcept;

}  // namespace korva::bench

#include <benchmark/benchmark.h>

namespace korva::bench {

// Reports the allocations of a benchmark's loop per iteration as the counter
// "allocs"; with `must_be_zero` any allocation fails the run.
class allocation_meter {
public:
    explicit allocation_meter(benchmark::State& state, bool must_be_zero = false)
        : _state(state), _must_be_zero(must_be_zero), _start(allocations()) {}
    ~allocation_meter() {
        const auto made = allocations() - _start;
        _state.counters["allocs"] =
            benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
        if (_must_be_zero && made != 0) _state.SkipWithError("the hot path allocated");
    }
    allocation_meter(const allocation_meter&) = delete;
    allocation_meter& operator=(const allocation_meter&) = delete;

private:
    benchmark::State& _state;
    bool _must_be_zero;
    std::uint64_t _start;
};

// Runs `body` as the benchmark's loop and reports the allocations of this
// thread per iteration as the counter "allocs" (the peers' threads not counted).
template <class Body>
void run_counted(benchmark::State& state, Body&& body) {
    count_this_thread(true);
    const auto before = counted_thread_allocations();
    for (auto _ : state) body();
    const auto made = counted_thread_allocations() - before;
    count_this_thread(false);
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
}

}  // namespace korva::bench
