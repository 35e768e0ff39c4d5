// links: service korva_sim
// The device manager's read side over two ready arms and two ready wired
// grips on simulators: the snapshot every session reply builds, against its
// peer, the same state records copied under their mutexes into fresh reserved
// vectors; and the main loop's ready arm list, refilled in place every tick.
// Allocations are counted on the benchmark's thread only: the simulators and
// the devices' I/O threads allocate on threads of their own.

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "devices/sarn_grip.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/devices_manager.hpp"
#include "sim/sarn_grip.hpp"
#include "support/allocation_counter.hpp"
#include "support/io_thread.hpp"
#include "support/ratio_reporter.hpp"
#include "support/torvik3_arm.hpp"
#include "support/wait.hpp"

namespace {

using namespace korva;
using devices::sarn_grip;
using devices::torvik3;

struct rig {
    test::simulated_arm_rig arms[2];
    sim::sarn_grip grip_sims[2];
    test::io_thread io;
    service::events::event_bus bus;
    service::devices_manager manager{io.context(), &bus};
    std::vector<std::shared_ptr<torvik3>> arm_list;
    std::vector<std::shared_ptr<sarn_grip>> grip_list;

    bool ready() {
        for (int i = 0; i < 2; ++i) {
            if (!arms[i].make_ready()) return false;
            arm_list.push_back(arms[i].device);
            manager.adopt_torvik3_for_test(arms[i].device);
            sim::sarn_grip::status s;
            s.id = static_cast<std::uint16_t>(100 + i);
            grip_sims[i].set_status(s);
            auto g = std::make_shared<sarn_grip>(grip_sims[i].path(), io.context());
            if (!g->start()) return false;
            grip_list.push_back(g);
            manager.adopt_sarn_grip_for_test(g);
        }
        return test::eventually([&] { return manager.sarn_grip_ids(true).size() == 2; }) &&
               manager.torvik3_ids(true).size() == 2;
    }
    ~rig() {
        for (auto& g : grip_list) g->stop();
        manager.drop_port_for_test(grip_sims[0].path());
        manager.drop_port_for_test(grip_sims[1].path());
        manager.drop_port_for_test(arms[0].arm.path());
        manager.drop_port_for_test(arms[1].arm.path());
    }
};

rig* g_rig = nullptr;

void BM_ReadySnapshot(benchmark::State& state) {
    bench::run_counted(state, [] {
        auto snapshot = g_rig->manager.get_ready_devices_snapshot(false);
        benchmark::DoNotOptimize(snapshot);
    });
}
BENCHMARK(BM_ReadySnapshot);

void BM_PlainStateCopies(benchmark::State& state) {
    bench::run_counted(state, [] {
        std::vector<torvik3::state> arms;
        arms.reserve(g_rig->arm_list.size());
        for (const auto& a : g_rig->arm_list) arms.push_back(a->get_state(false));
        std::vector<sarn_grip::state> grips;
        grips.reserve(g_rig->grip_list.size());
        for (const auto& g : g_rig->grip_list) grips.push_back(g->get_state());
        benchmark::DoNotOptimize(arms);
        benchmark::DoNotOptimize(grips);
    });
}
BENCHMARK(BM_PlainStateCopies);

void BM_ReadyArmList(benchmark::State& state) {
    std::vector<std::shared_ptr<torvik3>> ready;
    g_rig->manager.ready_torvik3(ready);  // grown once, as the tick's list is
    bench::run_counted(state, [&] {
        g_rig->manager.ready_torvik3(ready);
        benchmark::DoNotOptimize(ready.data());
    });
}
BENCHMARK(BM_ReadyArmList);

}  // namespace

int main(int argc, char** argv) {
    core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::ERROR));
    auto owned = std::make_unique<rig>();
    if (!owned->ready()) {
        std::fprintf(stderr, "devices bench: the simulated devices did not get ready\n");
        return 1;
    }
    g_rig = owned.get();
    bench::ratio_reporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter)) return 1;
    const double devices = 4.0;
    std::printf("ready snapshot time vs plain state copies: %.2f\n",
                reporter.time_ratio("BM_ReadySnapshot", "BM_PlainStateCopies"));
    std::printf("ready snapshot extra allocations per device: %.2f\n",
                (reporter.allocations("BM_ReadySnapshot") -
                 reporter.allocations("BM_PlainStateCopies")) /
                    devices);
    std::printf("ready arm list allocations per tick: %.3g\n",
                reporter.allocations("BM_ReadyArmList"));
    g_rig = nullptr;
    owned.reset();
    return 0;
}
