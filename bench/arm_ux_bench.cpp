// links: service korva_sim
// The arm UX module's tick over two ready arms, a wired and a wireless grip
// on simulators, each grip paired with an arm by a client: every step of the
// tick runs (pairing, attach tracking and its heartbeat, the notification
// router and the calibration notifier with their registrations), against the
// ready-devices snapshot of the same devices that every session reply builds.
// Allocations are counted on the benchmark's thread only.

#include <chrono>
#include <cstdio>
#include <memory>

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "devices/sarn_grip.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/engine/engine.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/torvik_ux/torvik_ux_module.hpp"
#include "sim/sarn_grip.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/allocation_counter.hpp"
#include "support/io_thread.hpp"
#include "support/ratio_reporter.hpp"
#include "support/torvik3_arm.hpp"
#include "support/wait.hpp"

namespace {

using namespace korva;
using namespace std::chrono_literals;

struct rig {
    test::simulated_arm_rig arms[2];
    sim::sarn_grip wired_sim;
    sim::wireless_transceiver radio_sim;
    test::io_thread io;
    std::shared_ptr<devices::sarn_grip> wired;
    std::shared_ptr<devices::wireless_sarn_grip> radio;
    test::io_thread engine_io;
    std::unique_ptr<service::engine> engine;
    std::unique_ptr<torvik_ux_module> module;

    bool ready() {
        engine = std::make_unique<service::engine>(engine_io.context());
        auto& devices = engine->devices();
        for (std::uint16_t i = 0; i < 2; ++i) {
            sim::torvik3::info info;
            info.id = static_cast<std::uint16_t>(0x1A01 + i);
            info.fw_major = 7;
            info.fw_minor = 12;
            arms[i].arm.set_info(info);
            if (!arms[i].make_ready()) return false;
            devices.adopt_torvik3_for_test(arms[i].device);
        }
        sim::sarn_grip::status s;
        s.id = 0x0101;
        s.hall = 31;
        wired_sim.set_status(s);
        wired = std::make_shared<devices::sarn_grip>(wired_sim.path(), io.context());
        radio_sim.add_handle({0x0202, 0x01, 3, 3, 1});
        sim::wireless_transceiver::status w;
        w.handle_id = 0x0202;
        w.hall = 31;
        radio = std::make_shared<devices::wireless_sarn_grip>(radio_sim.path(), io.context());
        if (!wired->start() || !radio->start()) return false;
        radio_sim.start_status_stream(w, sim::wireless_transceiver::variant::base, 5ms);
        if (!test::eventually([&] { return wired->is_ready() && radio->is_ready(); })) return false;
        devices.adopt_sarn_grip_for_test(wired);
        devices.adopt_wireless_sarn_grip_for_test(radio);
        module = std::make_unique<torvik_ux_module>();
        return module->pairing_table.set(arms[0].device->device_id(), wired->device_id(), false) &&
               module->pairing_table.set(arms[1].device->device_id(), radio->device_id(), false);
    }
    ~rig() {
        module.reset();
        radio_sim.stop_status_stream();
        if (radio) radio->stop();
        if (wired) wired->stop();
        engine.reset();
    }
};

rig* g_rig = nullptr;

void BM_ArmUxTick(benchmark::State& state) {
    g_rig->module->tick();  // the components' lists grown once, as in the main loop
    bench::run_counted(state, [] { g_rig->module->tick(); });
}
BENCHMARK(BM_ArmUxTick);

void BM_ReadyDevicesSnapshot(benchmark::State& state) {
    bench::run_counted(state, [] {
        auto snapshot = g_rig->engine->devices().get_ready_devices_snapshot(false);
        benchmark::DoNotOptimize(snapshot);
    });
}
BENCHMARK(BM_ReadyDevicesSnapshot);

}  // namespace

int main(int argc, char** argv) {
    core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::ERROR));
    service::main_loop::get_instance()->quiesce();  // the bench ticks the module itself
    auto owned = std::make_unique<rig>();
    if (!owned->ready()) {
        std::fprintf(stderr, "arm ux bench: the simulated devices did not get ready\n");
        return 1;
    }
    g_rig = owned.get();
    bench::ratio_reporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter)) return 1;
    std::printf("arm ux tick vs ready devices snapshot: %.2f\n",
                reporter.time_ratio("BM_ArmUxTick", "BM_ReadyDevicesSnapshot"));
    std::printf("arm ux allocations per tick: %.3g\n", reporter.allocations("BM_ArmUxTick"));
    g_rig = nullptr;
    owned.reset();
    return 0;
}
