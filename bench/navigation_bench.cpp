// links: service korva_sim
// One navigation module tick over eight sessions, each navigating its own
// simulated arm in bubble mode with the cursor in the velocity zone, against a
// plain loop running the same bubble step for the same eight from fixed
// inputs with the same built distance functions. The module adds the views'
// reads and writes (cursor, transform, force), the grip-binding sync and its
// mutex. Allocations are counted on the benchmark's thread for one tick.

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/geometric.hpp>

#include "core/log.hpp"
#include "core/modules.hpp"
#include "core/time.hpp"
#include "devices/torvik3.hpp"
#include "service/engine/engine.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/navigation/bubble_navigation.hpp"
#include "service/modules/navigation/navigation_module.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "sim/torvik3.hpp"
#include "support/allocation_counter.hpp"
#include "support/io_thread.hpp"
#include "support/ratio_reporter.hpp"
#include "support/torvik3_arm.hpp"
#include "support/wait.hpp"

namespace {

using namespace korva;
using modules::navigation::bubble_inputs;
using modules::navigation::bubble_navigation_settings;
using modules::navigation::bubble_state;
using modules::navigation::navigation_configure_cmd;
using modules::navigation::navigation_mode;
using modules::navigation::navigation_module;
using service::sessions::space;

constexpr std::size_t k_sessions = 8;
constexpr glm::vec3 k_rest{0.01f, -0.1f, 0.2f};
constexpr glm::vec3 k_pushed{0.09f, -0.1f, 0.2f};  // 8 cm out: the velocity zone

struct arm_session {
    test::simulated_arm_rig arm;
    std::shared_ptr<service::sessions::session> session;
    std::shared_ptr<service::sessions::torvik3> view;
};

struct rig {
    test::io_thread io;
    service::engine engine{io.context()};  // not started: the test drives its steps
    std::array<std::unique_ptr<arm_session>, k_sessions> arms;
    navigation_module* module = nullptr;

    bool place(arm_session& a, glm::vec3 p) {
        sim::torvik3::motion m;
        m.position = {p.x, p.y, p.z};
        a.arm.arm.set_motion(m);
        return test::eventually([&] {
            a.view->probe_positional_information();
            engine.drive_tick();
            return glm::length(a.arm.device->get_state(false).cursor_position - p) < 1e-6f;
        });
    }

    bool ready() {
        core::modules::create_all();
        module = core::modules::get_by_type<navigation_module>();
        if (module == nullptr || !module->start()) return fail("no navigation module");
        core::time::delta_time = 0.001;
        for (std::size_t i = 0; i < k_sessions; ++i) {
            auto& a = arms[i] = std::make_unique<arm_session>();
            sim::torvik3::info info;
            info.id = static_cast<std::uint16_t>(0x2A00 + i);
            info.fw_major = 7;  // the rig's firmware, which answers probes
            info.fw_minor = 12;
            a->arm.arm.set_info(info);
            if (!a->arm.make_ready()) return fail("an arm did not get ready");
            engine.devices().adopt_torvik3_for_test(a->arm.device);
            const auto id = static_cast<std::uint32_t>(i + 1);
            a->session = std::make_shared<service::sessions::session>(id, engine.devices());
            a->view = std::make_shared<service::sessions::torvik3>(a->arm.device, id);
            a->view->bind_drive_state(std::make_shared<service::sessions::device_drive_state>());
            a->view->set_force_gate_tag(a->session->token());
            if (!place(*a, k_rest)) return fail("an arm did not report its cursor");
            navigation_configure_cmd cmd;
            cmd.mode = navigation_mode::bubble;
            if (const auto r = module->apply_configure(a->session, a->view, cmd); r.status != 200)
                return fail(r.message.c_str());
        }
        module->tick();  // places the centres
        for (auto& a : arms)
            if (!place(*a, k_pushed)) return fail("an arm did not report its new cursor");
        return true;
    }
    static bool fail(const char* why) {
        std::fprintf(stderr, "navigation bench: %s\n", why);
        return false;
    }
    ~rig() {
        for (auto& a : arms)
            if (a) engine.devices().drop_port_for_test(a->arm.arm.path());
    }
};

rig* g_rig = nullptr;

// The peer: steps 5 to 14 of the same eight, their inputs fixed.
struct plain_bubbles {
    bubble_navigation_settings settings;
    modules::navigation::sdf_eval::sdf_function bubble =
        modules::navigation::sdf_eval::make_sdf(settings.shape);
    modules::navigation::sdf_eval::sdf_function avatar =
        modules::navigation::sdf_eval::make_sdf(settings.avatar_boundary);
    std::array<bubble_state, k_sessions> states{};
    std::array<core::transform, k_sessions> transforms;
    bubble_inputs in;

    plain_bubbles() {
        in.p = k_pushed - k_rest;
        in.dt = 0.001f;
        for (auto& s : states) s.initialised = true;
        transforms.fill(core::transform::identity());
    }
    void step() {
        const modules::navigation::workspace_projection none;
        for (std::size_t i = 0; i < k_sessions; ++i)
            benchmark::DoNotOptimize(modules::navigation::bubble_step(
                states[i], settings, bubble, avatar, in, transforms[i], none));
    }
};

void BM_ModuleTick(benchmark::State& state) {
    bench::run_counted(state, [] { g_rig->module->tick(); });
}
BENCHMARK(BM_ModuleTick);

void BM_PlainBubbleMath(benchmark::State& state) {
    plain_bubbles plain;
    bench::run_counted(state, [&] { plain.step(); });
}
BENCHMARK(BM_PlainBubbleMath);

}  // namespace

int main(int argc, char** argv) {
    core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::ERROR));
    service::main_loop::get_instance();
    auto owned = std::make_unique<rig>();
    if (!owned->ready()) {
        return 1;
    }
    g_rig = owned.get();
    // Checked once, untimed: a tick moves every session's workspace.
    owned->module->tick();
    for (const auto& a : owned->arms)
        if (glm::length(a->view->get_workspace_transform(space::workspace).position) == 0.f) {
            std::fprintf(stderr, "navigation bench: a workspace did not move\n");
            return 1;
        }
    bench::ratio_reporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter)) return 1;
    std::printf("navigation bubble tick vs plain bubble math: %.2f\n",
                reporter.time_ratio("BM_ModuleTick", "BM_PlainBubbleMath"));
    std::printf("navigation allocations per tick: %.3g\n", reporter.allocations("BM_ModuleTick"));
    g_rig = nullptr;
    owned.reset();
    return 0;
}
