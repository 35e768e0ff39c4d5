// Publishing cost of the event bus: four threads enqueue the same queued
// events into the bus and into a std::deque under a std::mutex, each drained
// meanwhile by one consumer thread once per tick period, as the main loop
// drains the bus; the producers' time per event (median of the repetitions)
// is compared. Also the allocations of one enqueue: the heap copy. The
// queue's own blocks come from malloc, which the counter does not see; they
// are allocated up front and recycled.
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "service/events/event_system.hpp"
#include "service/events/rate_events.hpp"

namespace {

using korva::service::events::event;
using korva::service::events::event_bus;
using korva::service::events::queued_event;
using korva::service::events::system_rate_info_data;
using clock_type = std::chrono::steady_clock;

// A payload without heap members and an empty message.
const event<system_rate_info_data> sample("", {1, 2, 3, 4});

constexpr int producers = 4;
constexpr std::int64_t events_per_producer = 200'000;

// Producer nanoseconds and events of each repetition, summed over its threads.
struct producer_time {
    static constexpr int max_runs = 64;
    std::atomic<std::int64_t> ns[max_runs]{};
    std::atomic<std::int64_t> events[max_runs]{};
    std::atomic<int> runs{0};

    // Thread 0, before the threads start their loops.
    void begin_run() { runs.fetch_add(1); }
    void add(std::chrono::nanoseconds elapsed, std::int64_t n) {
        const int run = std::min(runs.load(), max_runs) - 1;
        ns[run] += elapsed.count();
        events[run] += n;
    }
    // Median over the repetitions of the time per event.
    double per_event() const {
        std::vector<double> each;
        for (int i = 0; i < std::min(runs.load(), max_runs); ++i)
            if (events[i] > 0)
                each.push_back(static_cast<double>(ns[i]) / static_cast<double>(events[i]));
        if (each.empty()) return 0.0;
        std::sort(each.begin(), each.end());
        return each[each.size() / 2];
    }
};
producer_time bus_time, deque_time;

struct mutex_deque {
    std::mutex mutex;
    std::deque<queued_event> items;
    korva::service::events::event_dispatcher dispatcher;

    // Taken out under the lock, dispatched and destroyed outside it, as the bus does.
    void drain() {
        for (;;) {
            queued_event item;
            {
                std::lock_guard lock(mutex);
                if (items.empty()) return;
                item = std::move(items.front());
                items.pop_front();
            }
            item(dispatcher);
        }
    }
};

// Runs `drain` on a thread of its own from before the first producer starts
// until after the last has finished, once per main-loop tick period.
class consumer {
public:
    template <class Drain>
    void start(Drain drain) {
        _running = true;
        _thread = std::thread([this, drain] {
            while (_running.load(std::memory_order_relaxed)) {
                drain();
                std::this_thread::sleep_for(std::chrono::microseconds(31));
            }
            drain();
        });
    }
    void stop() {
        _running = false;
        _thread.join();
    }

private:
    std::atomic<bool> _running{false};
    std::thread _thread;
};

event_bus* bus;
mutex_deque* deque_queue;
consumer drainer;

void BM_bus_enqueue(benchmark::State& state) {
    if (state.thread_index() == 0) {
        bus_time.begin_run();
        bus = new event_bus;
        drainer.start([] { bus->dispatch_all(); });
    }
    const auto start = clock_type::now();
    for (auto _ : state) bus->enqueue(sample);
    bus_time.add(clock_type::now() - start, static_cast<std::int64_t>(state.iterations()));
    if (state.thread_index() == 0) {
        drainer.stop();
        delete bus;
    }
}
BENCHMARK(BM_bus_enqueue)->Threads(producers)->Iterations(events_per_producer)->Repetitions(9)
    ->UseRealTime();

void BM_mutex_deque_enqueue(benchmark::State& state) {
    if (state.thread_index() == 0) {
        deque_time.begin_run();
        deque_queue = new mutex_deque;
        drainer.start([] { deque_queue->drain(); });
    }
    const auto start = clock_type::now();
    for (auto _ : state) {
        queued_event item(sample);
        std::lock_guard lock(deque_queue->mutex);
        deque_queue->items.push_back(std::move(item));
    }
    deque_time.add(clock_type::now() - start, static_cast<std::int64_t>(state.iterations()));
    if (state.thread_index() == 0) {
        drainer.stop();
        delete deque_queue;
    }
}
BENCHMARK(BM_mutex_deque_enqueue)->Threads(producers)->Iterations(events_per_producer)
    ->Repetitions(9)->UseRealTime();

double allocations_per_enqueue = -1;

void BM_enqueue_allocations(benchmark::State& state) {
    event_bus local;
    local.enqueue(sample);  // this thread's producer exists from here on
    local.dispatch_all();
    std::uint64_t made = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto before = korva::bench::allocations();
        local.enqueue(sample);
        made += korva::bench::allocations() - before;
        if (++n % 512 == 0) local.dispatch_all();
    }
    allocations_per_enqueue = static_cast<double>(made) / static_cast<double>(n);
}
BENCHMARK(BM_enqueue_allocations);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::cout.flush();
    const double ours = bus_time.per_event();
    std::printf("event enqueue speedup vs mutex deque (4 producers): %.2f\n",
                ours > 0 ? deque_time.per_event() / ours : 0.0);
    std::printf("event allocations per enqueue: %.2f\n", allocations_per_enqueue);
    return 0;
}
