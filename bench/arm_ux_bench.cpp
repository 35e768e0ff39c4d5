// links: service korva_sim
// The arm UX module's tick over two ready arms, a wired and a wireless grip
// on simulators, each grip paired with an arm by a client: every step of the
// tick runs (pairing, attach tracking and its heartbeat, the notification
// router and the calibration notifier with their registrations), against the
// ready-devices snapshot of the same devices that every session reply builds.
// Allocations are counted on the benchmark's thread only.
//
// The moving components over four more arms: two looping in the idle
// animation (its clock held still, so they never stray), the grip hook on and
// unlocked, and the speed limiter tracking the other two for a client, against
// four bare position sends.

#include <atomic>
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
#include "core/settings.hpp"
#include "core/time.hpp"
#include "service/events/event_gates.hpp"
#include "service/modules/torvik_ux/grip_hook.hpp"
#include "service/modules/torvik_ux/safe_trajectory.hpp"
#include "service/modules/torvik_ux/screensaver.hpp"
#include "service/modules/torvik_ux/torvik_ux_module.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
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

std::atomic<std::uint64_t> g_motion_clock_ms{1'000'000};
std::uint64_t motion_clock_ms() noexcept { return g_motion_clock_ms.load(); }

// Arms 0x1B01, 0x1B02 rest at the right-handed loop's start; 0x1B03, 0x1B04
// are driven by a client through the limiter.
struct motion_rig {
    test::simulated_arm_rig arms[4];
    std::shared_ptr<service::sessions::session> client;
    std::unique_ptr<screensaver_extension> animation;
    std::unique_ptr<grip_hook> hook;
    std::unique_ptr<safe_trajectory> limiter;

    bool ready(rig& base) {
        auto& engine = *base.engine;
        auto& devices = engine.devices();
        for (std::uint16_t i = 0; i < 4; ++i) {
            sim::torvik3::info info;
            info.id = static_cast<std::uint16_t>(0x1B01 + i);
            info.fw_major = 7;
            info.fw_minor = 12;
            arms[i].arm.set_info(info);
            arms[i].arm.set_config(227, {1, 0});
            sim::torvik3::motion m;
            m.position = {0.15f, -0.15f, 0.2f};
            arms[i].arm.set_motion(m);
            if (!arms[i].make_ready()) return false;
            if (!test::eventually([&] {
                    return arms[i].device->get_state(false).cursor_position ==
                           glm::vec3(0.15f, -0.15f, 0.2f);
                }))
                return false;
        }
        service::events::set_gate_clock(&motion_clock_ms);
        core::settings::apply("features/screensaver/enabled", true);
        core::settings::apply("features/grip_hook/enabled", true);
        core::settings::apply("features/safe_trajectory/enabled", true);
        core::time::delta_time = 0.001;
        devices.adopt_torvik3_for_test(arms[0].device);
        devices.adopt_torvik3_for_test(arms[1].device);
        animation = std::make_unique<screensaver_extension>(devices);
        for (int i = 0; i < 2; ++i) {
            animation->update();
            g_motion_clock_ms += 5001;
        }
        for (int i = 0; i < 3; ++i) animation->update();
        for (int i = 0; i < 2; ++i) {
            const auto* e = animation->entry(arms[i].device->device_id());
            if (!e || e->status != screensaver_status::on_path) return false;
        }
        devices.adopt_torvik3_for_test(arms[2].device);
        devices.adopt_torvik3_for_test(arms[3].device);
        animation->update();  // the new arms monitored from here on
        hook = std::make_unique<grip_hook>(engine.context(), devices, base.module->pairing_table);
        limiter = std::make_unique<safe_trajectory>(devices, engine.context());
        client = std::make_shared<service::sessions::session>(7, devices);
        service::commands::system_commands batch;
        for (int i = 2; i < 4; ++i) {
            client->register_device(arms[i].device,
                                    std::make_shared<service::sessions::device_drive_state>());
            service::commands::torvik_command c;
            c.type = service::commands::torvik_command_type::set_cursor_position;
            c.position = glm::vec3(0.f, -0.1f, 0.1f);
            batch.torvik_commands[arms[i].device->device_id()] = {c};
        }
        limiter->preprocess_commands(client, batch);
        return limiter->tracked(arms[2].device->device_id()).has_value() &&
               limiter->tracked(arms[3].device->device_id()).has_value();
    }
    void tick() {
        animation->update();
        hook->update();
        limiter->update();
    }
    ~motion_rig() {
        core::settings::apply("features/screensaver/enabled", false);
        core::settings::apply("features/grip_hook/enabled", false);
        core::settings::apply("features/safe_trajectory/enabled", false);
        service::events::set_gate_clock(nullptr);
    }
};

rig* g_rig = nullptr;
motion_rig* g_motion = nullptr;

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

void BM_ArmUxMotionTick(benchmark::State& state) {
    g_motion->tick();
    g_motion->hook->update();
    bench::run_counted(state, [] { g_motion->tick(); });
}
BENCHMARK(BM_ArmUxMotionTick);

void BM_BarePositionSends(benchmark::State& state) {
    const glm::vec3 p{0.15f, -0.15f, 0.2f};
    bench::run_counted(state, [&] {
        for (auto& a : g_motion->arms) a.device->send_end_effector_position(p);
    });
}
BENCHMARK(BM_BarePositionSends);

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
    auto motion = std::make_unique<motion_rig>();
    if (!motion->ready(*owned)) {
        std::fprintf(stderr, "arm ux bench: the moving components did not settle\n");
        return 1;
    }
    g_motion = motion.get();
    bench::ratio_reporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter)) return 1;
    std::printf("arm ux tick vs ready devices snapshot: %.2f\n",
                reporter.time_ratio("BM_ArmUxTick", "BM_ReadyDevicesSnapshot"));
    std::printf("arm ux allocations per tick: %.3g\n", reporter.allocations("BM_ArmUxTick"));
    std::printf("arm ux motion tick vs bare position sends: %.2f\n",
                reporter.time_ratio("BM_ArmUxMotionTick", "BM_BarePositionSends"));
    std::printf("arm ux motion allocations per tick: %.3g\n",
                reporter.allocations("BM_ArmUxMotionTick"));
    g_motion = nullptr;
    motion.reset();
    g_rig = nullptr;
    owned.reset();
    return 0;
}
