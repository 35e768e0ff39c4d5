// links: service korva_sim
// The yaw alignment module's tick over four wireless grips on simulated
// transceivers, each paired with its own simulated arm and attached to it.
// An idle tick finds no packet to feed (the module's clock held still after
// the last feed) and is set against four grip state copies of the same grips;
// feeding ticks move the module's clock one feed period on and each waits,
// untimed, for a new status packet of every grip, so that every grip feeds
// and measures its full window. Allocations are counted on the benchmark's
// thread only.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/engine/engine.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/modules/yaw_alignment/yaw_alignment_module.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/allocation_counter.hpp"
#include "support/io_thread.hpp"
#include "support/ratio_reporter.hpp"
#include "support/torvik3_arm.hpp"
#include "support/wait.hpp"

namespace {

using namespace korva;
using namespace std::chrono_literals;
using modules::yaw_alignment::yaw_alignment_module;

constexpr int k_grips = 4;
constexpr std::int64_t k_feed_step_ns = 21'000'000;  // just over the 50 Hz feed period

std::atomic<std::int64_t> g_now_ns{1'000'000'000'000};
std::int64_t module_now() noexcept { return g_now_ns.load(); }

struct rig {
    test::simulated_arm_rig arms[k_grips];
    sim::wireless_transceiver radios[k_grips];
    test::io_thread io;
    std::shared_ptr<devices::wireless_sarn_grip> grips[k_grips];
    test::io_thread engine_io;
    std::unique_ptr<service::engine> engine;
    std::unique_ptr<service::pairing> table;
    std::unique_ptr<yaw_alignment_module> module;

    bool ready() {
        engine = std::make_unique<service::engine>(engine_io.context());
        auto& devices = engine->devices();
        table = std::make_unique<service::pairing>(devices);
        for (int i = 0; i < k_grips; ++i) {
            sim::torvik3::info info;
            info.id = static_cast<std::uint16_t>(0x1A01 + i);
            info.fw_major = 7;
            info.fw_minor = 12;
            arms[i].arm.set_info(info);
            sim::torvik3::motion m;
            m.velocity = {0.2f, -0.1f, 0.0f};
            arms[i].arm.set_motion(m);
            if (!arms[i].make_ready()) return false;
            devices.adopt_torvik3_for_test(arms[i].device);

            const auto id = static_cast<std::uint16_t>(0x0201 + i);
            radios[i].add_handle({id, 0x01, 3, 3, 1});
            sim::wireless_transceiver::status s;
            s.handle_id = id;
            s.acceleration = {1200, -800, 11141};  // tilted a little, level on the whole
            s.angular_rate = 5;
            grips[i] = std::make_shared<devices::wireless_sarn_grip>(radios[i].path(), io.context());
            if (!grips[i]->start()) return false;
            radios[i].start_status_stream(s, sim::wireless_transceiver::variant::v2, 1ms);
            if (!test::eventually([&] { return grips[i]->is_ready(); })) return false;
            devices.adopt_wireless_sarn_grip_for_test(grips[i]);
            if (!table->set(arms[i].device->device_id(), grips[i]->device_id(), true)) return false;
        }
        module = std::make_unique<yaw_alignment_module>(
            devices, yaw_alignment_module::options{&module_now, table.get()});
        return true;
    }
    // One feeding tick: every grip has a packet the module has not fed.
    void feed(benchmark::State* state) {
        if (state) state->PauseTiming();
        std::int64_t stamps[k_grips];
        for (int i = 0; i < k_grips; ++i) stamps[i] = grips[i]->last_status_stamp();
        for (int i = 0; i < k_grips; ++i)
            test::eventually([&] { return grips[i]->last_status_stamp() != stamps[i]; });
        g_now_ns += k_feed_step_ns;
        if (state) state->ResumeTiming();
        module->tick();
    }
    ~rig() {
        module.reset();
        for (int i = 0; i < k_grips; ++i) {
            radios[i].stop_status_stream();
            if (grips[i]) grips[i]->stop();
        }
        engine.reset();
    }
};

rig* g_rig = nullptr;

void BM_YawAlignmentIdleTick(benchmark::State& state) {
    g_rig->feed(nullptr);  // fed once at this time: later ticks find nothing to feed
    bench::run_counted(state, [] { g_rig->module->tick(); });
}
BENCHMARK(BM_YawAlignmentIdleTick);

void BM_GripStateCopies(benchmark::State& state) {
    bench::run_counted(state, [] {
        for (auto& g : g_rig->grips) {
            auto s = g->get_device_state();
            benchmark::DoNotOptimize(s);
        }
    });
}
BENCHMARK(BM_GripStateCopies);

void BM_YawAlignmentFeedingTick(benchmark::State& state) {
    bench::run_counted(state, [&] { g_rig->feed(&state); });
}
BENCHMARK(BM_YawAlignmentFeedingTick)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::ERROR));
    service::main_loop::get_instance()->quiesce();  // the bench ticks the module itself
    // A short window, filled before anything is measured.
    core::settings::apply("devices/*sarn_grip/yaw_alignment/win_seconds", 2.0f);
    auto owned = std::make_unique<rig>();
    if (!owned->ready()) {
        std::fprintf(stderr, "yaw alignment bench: the simulated devices did not get ready\n");
        return 1;
    }
    g_rig = owned.get();
    for (int i = 0; i < 150; ++i) owned->feed(nullptr);  // 3 s of feeds: every window full
    bench::ratio_reporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter)) return 1;
    std::printf("yaw alignment idle tick vs grip state copies: %.2f\n",
                reporter.time_ratio("BM_YawAlignmentIdleTick", "BM_GripStateCopies"));
    const double idle = reporter.allocations("BM_YawAlignmentIdleTick");
    const double feeding = reporter.allocations("BM_YawAlignmentFeedingTick");
    std::printf("yaw alignment allocations per tick: %.3g\n", std::max(idle, feeding));
    g_rig = nullptr;
    owned.reset();
    return 0;
}
