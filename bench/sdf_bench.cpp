// links: service korva_sim
// One SDF tick of the effect store against the work it cannot avoid: one
// session holding one simulated arm with 32 effects (spheres, rounded boxes
// and capsules) whose cursor stays put, so no crossing is raised. The plain
// loop maps the cursor through each effect's inverted matrix and evaluates
// the same 32 distance functions seven times each. Allocations are counted
// on the benchmark's thread for one tick.

#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include "core/log.hpp"
#include "core/math/sdf/eval.hpp"
#include "devices/torvik3.hpp"
#include "service/engine/engine.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_manager.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "support/allocation_counter.hpp"
#include "support/io_thread.hpp"
#include "support/ratio_reporter.hpp"
#include "support/torvik3_arm.hpp"

namespace {

using namespace korva;
using modules::sdf_hfx::sdf_hfx;
using service::sessions::space;
namespace sdf = core::math::sdf::sdf3;
using primitive = sdf::primitives::primitive;

constexpr int k_effects = 32;

struct rig {
    test::simulated_arm_rig arm;
    test::io_thread io;
    service::engine engine{io.context()};  // not started: its devices manager serves lookups
    std::shared_ptr<service::sessions::session> session;
    std::shared_ptr<service::sessions::torvik3> view;
    std::shared_ptr<modules::sdf_hfx::sdf_hfx_manager> store =
        std::make_shared<modules::sdf_hfx::sdf_hfx_manager>();
    std::vector<sdf_hfx> plain;  // the same effects, for the plain loop
    glm::vec3 cursor{0.f};

    bool ready() {
        if (!arm.make_ready()) return false;
        engine.devices().adopt_torvik3_for_test(arm.device);
        session = std::make_shared<service::sessions::session>(1, engine.devices());
        view = session->register_device(arm.device,
                                        std::make_shared<service::sessions::device_drive_state>());
        if (!view) return false;
        cursor = view->get_cursor_position(space::workspace);
        // One by one: a list would be cut at the default limit of 20.
        for (int i = 0; i < k_effects; ++i) {
            sdf_hfx e;
            e.id = "effect-" + std::to_string(i);
            const primitive kinds[] = {primitive::sphere, primitive::rounded_box,
                                       primitive::capsule};
            e.shape = {kinds[i % 3], sdf::primitives::default_parameters(kinds[i % 3])};
            auto& p = e.shape.parameters;
            p.r = 0.005f;
            if (e.shape.primitive == primitive::rounded_box) p.b = glm::vec3(0.01f);
            if (e.shape.primitive == primitive::capsule) {
                p.a = glm::vec3(0.f, 0.f, -0.01f);
                p.b = glm::vec3(0.f, 0.f, 0.01f);
            }
            e.range = 0.05f;
            e.transform.position = cursor + glm::vec3(0.02f + 0.001f * static_cast<float>(i), 0, 0);
            e.transform.rotation = glm::angleAxis(0.1f * static_cast<float>(i), glm::vec3(0, 0, 1));
            store->set(session, view, e, space::workspace);
        }
        for (const auto& [id, e] : store->get_effects(1, view->device_id())) plain.push_back(e);
        return plain.size() == k_effects;
    }
    ~rig() {
        view.reset();
        session.reset();
        engine.devices().drop_port_for_test(arm.arm.path());
    }
};

rig* g_rig = nullptr;

void BM_SdfTick(benchmark::State& state) {
    bench::run_counted(state, [] { g_rig->store->tick(); });
}
BENCHMARK(BM_SdfTick);

void BM_PlainDistanceLoop(benchmark::State& state) {
    bench::run_counted(state, [] {
        float sum = 0.f;
        const auto c = g_rig->view->get_cursor_position(space::workspace);
        for (const auto& e : g_rig->plain) {
            const glm::vec3 p = glm::vec3(glm::inverse(e.transform.get_matrix()) * glm::vec4(c, 1.f));
            const sdf::eval::cached_sdf f(*e.distance_fn);
            sum += f(p);
            benchmark::DoNotOptimize(sdf::eval::estimate_normal(f, p, 0.001f));
        }
        benchmark::DoNotOptimize(sum);
    });
}
BENCHMARK(BM_PlainDistanceLoop);

}  // namespace

int main(int argc, char** argv) {
    core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::ERROR));
    service::main_loop::get_instance();
    auto owned = std::make_unique<rig>();
    if (!owned->ready()) {
        std::fprintf(stderr, "sdf bench: the simulated arm or its session did not get ready\n");
        return 1;
    }
    g_rig = owned.get();
    // Checked once, untimed: every effect is evaluated and the arm gets a
    // force; the first tick's crossings are behind us.
    g_rig->store->tick();
    if (g_rig->store->last_contexts().size() != 1) {
        std::fprintf(stderr, "sdf bench: the tick did not reach the arm\n");
        return 1;
    }
    bench::ratio_reporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter)) return 1;
    std::printf("sdf tick vs plain distance loop (32 effects): %.2f\n",
                reporter.time_ratio("BM_SdfTick", "BM_PlainDistanceLoop"));
    std::printf("sdf allocations per tick: %.3g\n", reporter.allocations("BM_SdfTick"));
    g_rig = nullptr;
    owned.reset();
    return 0;
}
