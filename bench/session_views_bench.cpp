// links: service korva_sim
// The arm session view's force path against the arm device's own, on one
// simulated arm adopted by an engine's devices manager: the view looks the
// arm up, takes the drive lock, converts the force from application space
// through mount, workspace and basis and scales it; the device only stores
// it. Allocations are counted on the benchmark's thread for one force and a
// cursor position and velocity read, as a session's tick and reply make them.

#include <cstdio>
#include <memory>

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "core/math/basis.hpp"
#include "devices/torvik3.hpp"
#include "service/engine/engine.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/torvik3.hpp"
#include "support/allocation_counter.hpp"
#include "support/io_thread.hpp"
#include "support/ratio_reporter.hpp"
#include "support/torvik3_arm.hpp"

namespace {

using namespace korva;
using service::sessions::config_scope;
using service::sessions::conversion_scope;
using service::sessions::space;

struct rig {
    test::simulated_arm_rig arm;
    test::io_thread io;
    service::engine engine{io.context()};  // not started: its devices manager serves lookups
    std::shared_ptr<service::sessions::torvik3> view;

    bool ready() {
        if (!arm.make_ready()) return false;
        // The view's drive lock reads the real steady clock; the arm does too
        // in the service, so here as well: like with like.
        arm.clock.follow_real_time();
        engine.devices().adopt_torvik3_for_test(arm.device);
        view = std::make_shared<service::sessions::torvik3>(arm.device, 1);
        view->bind_drive_state(std::make_shared<service::sessions::device_drive_state>());
        view->set_force_gate_tag(1);
        core::transform mount;
        mount.position = {0.02f, 0.15f, -0.2f};
        mount.rotation = glm::angleAxis(0.5f, glm::vec3(0.f, 0.f, 1.f));
        core::transform workspace;
        workspace.position = {0.1f, 0.f, 0.f};
        workspace.scale = glm::vec3(1.5f);
        view->set_basis(core::basis_converter(core::axes{{0, 2, 4}}, false));
        return view->set_mount_transform(mount, space::mount, config_scope::session, false) &&
               view->set_workspace_transform(workspace, true, space::workspace);
    }
    ~rig() {
        view.reset();
        engine.devices().drop_port_for_test(arm.arm.path());
    }
};

rig* g_rig = nullptr;

void BM_ViewCursorForce(benchmark::State& state) {
    bench::run_counted(state, [] {
        auto& v = *g_rig->view;
        benchmark::DoNotOptimize(v.add_cursor_force({0.1f, 0.2f, 0.3f}, space::application));
    });
}
BENCHMARK(BM_ViewCursorForce);

void BM_DeviceCursorForce(benchmark::State& state) {
    bench::run_counted(state,
                       [] { g_rig->arm.device->add_end_effector_force({0.1f, 0.2f, 0.3f}); });
}
BENCHMARK(BM_DeviceCursorForce);

void BM_ViewForceAndRead(benchmark::State& state) {
    bench::run_counted(state, [] {
        auto& v = *g_rig->view;
        benchmark::DoNotOptimize(v.add_cursor_force({0.1f, 0.2f, 0.3f}, space::application));
        benchmark::DoNotOptimize(v.get_cursor_position(space::application));
        benchmark::DoNotOptimize(v.get_cursor_velocity(space::application));
    });
}
BENCHMARK(BM_ViewForceAndRead);

}  // namespace

int main(int argc, char** argv) {
    core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::ERROR));
    service::main_loop::get_instance();
    auto owned = std::make_unique<rig>();
    if (!owned->ready()) {
        std::fprintf(stderr, "session views bench: the simulated arm did not get ready\n");
        return 1;
    }
    g_rig = owned.get();
    // Checked once, untimed: the view's force reaches the arm.
    if (!g_rig->view->add_cursor_force({0.1f, 0.2f, 0.3f}, space::application)) {
        std::fprintf(stderr, "session views bench: the view's force was refused\n");
        return 1;
    }
    bench::ratio_reporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter)) return 1;
    std::printf("arm view force vs bare device force: %.2f\n",
                reporter.speedup("BM_ViewCursorForce", "BM_DeviceCursorForce"));
    std::printf("session view allocations per force and read: %.3g\n",
                reporter.allocations("BM_ViewForceAndRead"));
    g_rig = nullptr;
    owned.reset();
    return 0;
}
