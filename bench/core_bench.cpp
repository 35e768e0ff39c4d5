// links: core
// Costs of the core hot paths, each against a peer measured in the same run:
// a suppressed logging place against an empty loop, and a broadcast to 1 and
// 4 listeners against one to none. Allocations per iteration are counted too.
#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"
#include "support/ratio_reporter.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/patterns/observable.hpp"


namespace {

namespace log = korva::core::log;

void BM_empty_loop(benchmark::State& state) {
    int x = 0;
    korva::bench::allocation_meter meter(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(x);
        ++x;
    }
}
BENCHMARK(BM_empty_loop);

void BM_suppressed_log(benchmark::State& state) {
    const auto saved = log::g_min_level.load();
    log::set_min_severity(6);
    int x = 0;
    {
        korva::bench::allocation_meter meter(state);
        for (auto _ : state) {
            benchmark::DoNotOptimize(x);
            KORVA_INFO("suppressed {}", x);
            ++x;
        }
    }
    log::set_min_severity(saved);
}
BENCHMARK(BM_suppressed_log);

class tick_listener {
public:
    virtual ~tick_listener() = default;
    virtual void on_tick(int value) = 0;
};

class sink : public tick_listener {
public:
    void on_tick(int value) override { benchmark::DoNotOptimize(value); }
};

void BM_notify_all(benchmark::State& state) {
    korva::core::patterns::observable<tick_listener> subject;
    std::vector<std::shared_ptr<sink>> owners;
    for (int i = 0; i < state.range(0); ++i) {
        owners.push_back(std::make_shared<sink>());
        subject.add_listener(owners.back());
    }
    int x = 0;
    korva::bench::allocation_meter meter(state);
    for (auto _ : state) {
        subject.notify_all(&tick_listener::on_tick, x);
        ++x;
    }
}
BENCHMARK(BM_notify_all)->Arg(0)->Arg(1)->Arg(4);

}  // namespace

int main(int argc, char** argv) {
    korva::bench::ratio_reporter reporter;
    if (!korva::bench::run_benchmarks(argc, argv, reporter)) return 1;
    std::printf("\nratios (time per iteration):\n");
    for (const auto& [name, peer] : {std::pair{"BM_suppressed_log", "BM_empty_loop"},
                                     std::pair{"BM_notify_all/1", "BM_notify_all/0"},
                                     std::pair{"BM_notify_all/4", "BM_notify_all/0"}})
        std::printf("%-28s / %-20s %8.2f\n", name, peer, reporter.time_ratio(name, peer));
    return 0;
}
