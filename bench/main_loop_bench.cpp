// One idle tick of the main loop: two empty on-tick callbacks, no engine,
// an empty bus. Wake-ups are posted in batches the loop thread works off
// back to back; the time of a batch over its ticks is the tick's cost,
// printed against its budget of 2000 ns (a ratio to a bare clock read
// would swing with the clock source). Allocations are split into those of
// the waking thread (per dispatched wake-up) and all others (per tick).
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"
#include "support/bounded_wait.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <thread>

#include "core/log.hpp"
#include "service/events/event_system.hpp"
#include "service/main_loop.hpp"

namespace {

using korva::service::main_loop;
using clock_type = std::chrono::steady_clock;

constexpr int batch = 500;
// Beyond the 31250 ns period of the default cap, so no wake-up is absorbed.
constexpr std::int64_t wake_up_spacing_ns = 40'000;

double tick_ns = -1;
double allocations_per_tick = -1;
double allocations_per_wake_up = -1;

void BM_idle_tick(benchmark::State& state) {
    korva::service::dispatch_settings settings;
    settings.in_flight_cap.store(batch * 2);
    korva::service::events::event_bus bus;
    std::atomic<std::int64_t> now{0};
    main_loop::options o;
    o.settings = &settings;
    o.bus = &bus;
    o.now_ns = [&] { return now.load(std::memory_order_relaxed); };
    main_loop loop(std::move(o));
    loop.register_on_tick([] {});
    loop.register_on_tick([] {});

    const auto wait_idle = [&] {
        korva::bench::wait_until([&] { return loop.in_flight() == 0; }, "the main loop's scheduled ticks");
    };
    const auto run_batch = [&] {
        for (int i = 0; i < batch; ++i) {
            now.fetch_add(wake_up_spacing_ns, std::memory_order_relaxed);
            loop.schedule_tick();
        }
        wait_idle();
    };
    run_batch();  // the first tick's report and the thread's first touches

    korva::bench::count_this_thread(true);
    const auto all_before = korva::bench::allocations();
    const auto waker_before = korva::bench::counted_thread_allocations();
    const auto dispatched_before = loop.wake_ups().dispatched;
    std::int64_t batches = 0;
    const auto start = clock_type::now();
    for (auto _ : state) {
        run_batch();
        ++batches;
    }
    const auto elapsed = std::chrono::duration<double, std::nano>(clock_type::now() - start);
    const auto waker = korva::bench::counted_thread_allocations() - waker_before;
    const auto others = korva::bench::allocations() - all_before - waker;
    korva::bench::count_this_thread(false);
    const auto dispatched = loop.wake_ups().dispatched - dispatched_before;
    const auto ticks = static_cast<double>(batches) * batch;
    tick_ns = elapsed.count() / ticks;
    allocations_per_tick = static_cast<double>(others) / ticks;
    allocations_per_wake_up = static_cast<double>(waker) / static_cast<double>(dispatched);
    state.counters["ticks"] = benchmark::Counter(ticks);
}
BENCHMARK(BM_idle_tick);

}  // namespace

int main(int argc, char** argv) {
    // Log records would be the cost measured.
    korva::core::log::set_min_severity(6);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::cout.flush();
    std::printf("main loop idle tick ns: %.0f\n", tick_ns);
    std::printf("main loop allocations per tick: %.2f\n", allocations_per_tick);
    std::printf("main loop allocations per dispatched wake-up: %.2f\n", allocations_per_wake_up);
    return 0;
}
