// links: service korva_sim
// The hold buffer's replay of one held cursor force against applying the same
// ready batch directly, on one session holding one simulated arm adopted by an
// engine's devices manager. The replay copies the slot, applies the copy and
// writes it back; the direct path only applies. The events' clock is frozen
// so the force stays inside the hold window. Allocations are counted on the
// benchmark's thread per replay, as the main loop makes one per session per
// tick.

#include <cstdio>
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "devices/torvik3.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "support/allocation_counter.hpp"
#include "support/io_thread.hpp"
#include "support/ratio_reporter.hpp"
#include "support/torvik3_arm.hpp"

namespace {

using namespace korva;
namespace sc = service::commands;

std::uint64_t frozen_now() noexcept { return 5'000'000; }

struct rig {
    test::simulated_arm_rig arm;
    test::io_thread io;
    service::engine engine{io.context()};  // not started: its devices manager serves lookups
    service::command_processor processor{engine.context()};
    std::shared_ptr<service::sessions::session> session;
    std::shared_ptr<service::session_command_buffer> buffer =
        std::make_shared<service::session_command_buffer>();
    std::shared_ptr<service::sessions::device_drive_state> drive =
        std::make_shared<service::sessions::device_drive_state>();
    sc::system_commands batch;

    bool ready() {
        if (!arm.make_ready()) return false;
        engine.devices().adopt_torvik3_for_test(arm.device);
        session = std::make_shared<service::sessions::session>(1, engine.devices());
        if (!session->register_device(arm.device, drive)) return false;
        session->start();
        batch.session_id = batch.origin_session_id = 1;
        sc::torvik_command force;
        force.type = sc::torvik_command_type::set_cursor_force;
        force.vector = glm::vec3(0.1f, 0.2f, 0.3f);
        batch.torvik_commands[arm.device->device_id()].push_back(force);
        auto held = batch;
        const auto flags = processor.enqueue_commands(buffer, held);
        return flags.has_control && !flags.cross_dropped;
    }
    ~rig() {
        session.reset();
        engine.devices().drop_port_for_test(arm.arm.path());
    }
};

rig* g_rig = nullptr;

void BM_ReplayHeldForce(benchmark::State& state) {
    bench::run_counted(state,
                       [] { g_rig->processor.reapply_latest_commands(g_rig->session, g_rig->buffer); });
}
BENCHMARK(BM_ReplayHeldForce);

void BM_ApplyReadyBatch(benchmark::State& state) {
    bench::run_counted(state, [] { g_rig->processor.process_commands(g_rig->session, g_rig->batch); });
}
BENCHMARK(BM_ApplyReadyBatch);

}  // namespace

int main(int argc, char** argv) {
    core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::ERROR));
    service::main_loop::get_instance();
    service::events::set_gate_clock(&frozen_now);
    auto owned = std::make_unique<rig>();
    if (!owned->ready()) {
        std::fprintf(stderr, "session commands bench: the simulated arm did not get held\n");
        return 1;
    }
    g_rig = owned.get();
    // Checked once, untimed: the replay drives the arm with the held force.
    g_rig->processor.reapply_latest_commands(g_rig->session, g_rig->buffer);
    if (std::lock_guard lock(g_rig->drive->mutex); g_rig->drive->owner_session != 1) {
        std::fprintf(stderr, "session commands bench: the replay did not reach the arm\n");
        return 1;
    }
    bench::ratio_reporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter)) return 1;
    std::printf("hold buffer replay vs direct apply: %.2f\n",
                reporter.speedup("BM_ReplayHeldForce", "BM_ApplyReadyBatch"));
    std::printf("hold buffer replay allocations per tick: %.3g\n",
                reporter.allocations("BM_ReplayHeldForce"));
    g_rig = nullptr;
    owned.reset();
    service::events::set_gate_clock(nullptr);
    return 0;
}
