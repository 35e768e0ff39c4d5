// links: service korva_sim
// The synth module's tick against the bare module forces it adds: two
// sessions, each driving its own simulated arm through one of the two
// vibration channels, both sounding. The tick is fed by the manual clock,
// one period of 4096 frames every 4096 ticks of one sample each, the
// refill untimed. Then the real vibration clock for 5 s: the frames it
// delivered against 16000 a second, and its allocations per period. Last, a
// started service: a session plays a 20 Hz tone of amplitude 1 on a simulated
// arm, whose force frames over 2 s give the share that was exactly 0 N and
// the tone's amplitude as the arm felt it.

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "core/time.hpp"
#include "devices/torvik3.hpp"
#include "service/engine/engine.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/synth/synth_module.hpp"
#include "service/modules/synth/vibration_clock.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "sim/torvik3.hpp"
#include "support/allocation_counter.hpp"
#include "support/bounded_wait.hpp"
#include "support/io_thread.hpp"
#include "support/ratio_reporter.hpp"
#include "support/service_clients.hpp"
#include "support/service_host.hpp"
#include "support/torvik3_arm.hpp"
#include "support/wait.hpp"

namespace {

using namespace korva;
using modules::synth::audio_vibration;
using modules::synth::synth_module;
using service::sessions::space;

struct rig {
    test::simulated_arm_rig arms[2];
    test::io_thread io;
    service::engine engine{io.context()};  // not started: its devices manager serves lookups
    std::shared_ptr<service::sessions::session> sessions[2];
    std::shared_ptr<service::sessions::torvik3> views[2];
    std::unique_ptr<synth_module> module;

    bool ready() {
        for (int i = 0; i < 2; ++i) {
            sim::torvik3::info info;
            info.id = static_cast<std::uint16_t>(0x1A2B + i);
            info.fw_major = 7;
            info.fw_minor = 12;
            arms[i].arm.set_info(info);
            if (!arms[i].make_ready()) return false;
            engine.devices().adopt_torvik3_for_test(arms[i].device);
            sessions[i] = std::make_shared<service::sessions::session>(
                static_cast<std::uint32_t>(i + 1), engine.devices());
            views[i] = sessions[i]->register_device(
                arms[i].device, std::make_shared<service::sessions::device_drive_state>());
        }
        module = std::make_unique<synth_module>(synth_module::options{
            &modules::synth::steady_now_ns, audio_vibration::clock_mode::manual, {}});
        for (int i = 0; i < 2; ++i) {
            modules::synth::oscillator_settings a{0, modules::synth::wave_type::sine_wave, 1.f,
                                                  220.f, 0.f, {1.f, 0.f, 0.f}};
            modules::synth::oscillator_settings b{1, modules::synth::wave_type::saw_wave, 0.5f,
                                                  35.f, 0.f, {0.f, 1.f, 0.f}};
            if (module->update_settings(sessions[i], views[i]->device_id(), a).status != 200 ||
                module->update_settings(sessions[i], views[i]->device_id(), b).status != 200)
                return false;
        }
        return true;
    }
    ~rig() {
        module.reset();
        for (auto& v : views) v.reset();
        for (auto& s : sessions) s.reset();
        for (auto& a : arms) engine.devices().drop_port_for_test(a.arm.path());
    }
};

rig* g_rig = nullptr;
constexpr std::uint32_t k_frames = 4096;

void BM_SynthTick(benchmark::State& state) {
    core::time::delta_time = 1.0 / 16000;
    std::uint32_t left = 0;
    bench::run_counted(state, [&] {
        if (left == 0) {
            state.PauseTiming();
            g_rig->module->vibration().deliver(k_frames);
            left = k_frames;
            state.ResumeTiming();
        }
        --left;
        g_rig->module->tick();
    });
}
BENCHMARK(BM_SynthTick);

void BM_BareModuleForce(benchmark::State& state) {
    bench::run_counted(state, [] {
        benchmark::DoNotOptimize(
            g_rig->views[0]->add_module_force({0.1f, 0.2f, 0.f}, space::device));
        benchmark::DoNotOptimize(
            g_rig->views[1]->add_module_force({0.1f, 0.2f, 0.f}, space::device));
    });
}
BENCHMARK(BM_BareModuleForce);

struct clock_figures {
    double frames_ratio = 0;
    double allocations_per_period = 0;
};

// The real clock for 5 s, refilling two channels as the module's does.
clock_figures run_real_clock() {
    audio_vibration channels(&modules::synth::steady_now_ns, audio_vibration::clock_mode::manual);
    std::atomic<std::uint64_t> frames{0}, periods{0}, allocations{0};
    std::atomic<std::int64_t> start_ns{0};
    auto seams = modules::synth::vibration_clock::real_seams();
    const auto real_now = seams.now;
    seams.now = [&, real_now] {
        const auto t = real_now();
        std::int64_t none = 0;
        start_ns.compare_exchange_strong(none, t.time_since_epoch().count());
        return t;
    };
    {
        modules::synth::vibration_clock clock(
            [&](std::uint32_t n) {
                bench::count_this_thread(true);
                const auto before = bench::counted_thread_allocations();
                audio_vibration::device_data_callback(&channels, n);
                allocations += bench::counted_thread_allocations() - before;
                frames += n;
                ++periods;
            },
            seams);
        bench::wait_until([&] { return start_ns.load() != 0; }, "the vibration clock's first period");
        // Half a period past the 500th deadline.
        const auto start = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(start_ns.load()));
        std::this_thread::sleep_until(start + std::chrono::milliseconds(5005));
        const auto delivered = frames.load();
        clock_figures f;
        f.frames_ratio = static_cast<double>(delivered) / 80000.0;
        f.allocations_per_period = periods.load() ? static_cast<double>(allocations.load()) /
                                                        static_cast<double>(periods.load())
                                                  : 0.0;
        return f;
    }
}

struct tone_figures {
    double zero_percent = 100;
    double amplitude_ratio = 0;
};

// The x of each force frame the arm received from message `from` on, with
// its arrival in seconds after the first.
struct frames {
    std::vector<float> x;
    std::vector<double> t;
};
frames force_x_since(sim::torvik3& arm, std::size_t from) {
    constexpr std::uint8_t k_cursor_force = 42;
    frames out;
    const auto all = arm.device().received();
    const auto at = arm.device().received_at();
    for (std::size_t i = from; i < std::min(all.size(), at.size()); ++i) {
        const auto& m = all[i];
        if (m.size() < 13 || m[0] != k_cursor_force) continue;
        std::uint32_t bits = 0;
        std::memcpy(&bits, m.data() + 1, 4);
        out.x.push_back(std::bit_cast<float>(bits));
        out.t.push_back(std::chrono::duration<double>(at[i] - at[from]).count());
    }
    return out;
}

// The amplitude of the tone's fundamental in the frames: the least-squares
// fit of a sine and a cosine at its frequency. A frame at 0 N pulls it down
// as the arm feels it; a peak alone would not.
double fundamental(const frames& f, double hz) {
    const double w = 2.0 * 3.14159265358979323846 * hz;
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (std::size_t i = 0; i < f.x.size(); ++i) {
        const double s = std::sin(w * f.t[i]), c = std::cos(w * f.t[i]);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        xs += f.x[i] * s;
        xc += f.x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    if (det == 0) return 0;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    return std::sqrt(a * a + b * b);
}

bool run_tone(tone_figures& out) {
    using namespace std::chrono_literals;
    sim::torvik3 arm;
    test::io_thread io;
    service::engine engine(io.context());
    const auto ws_port = test::free_port();
    const auto settings = test::port_settings(
        test::free_port(), test::free_port(), ws_port, test::free_port(),
        R"(,"devices/detection/additional_ports":[")" + arm.path() +
            R"("],"devices/detection/scan_period_ms":100)");
    if (!engine.start(settings)) return false;
    if (!test::eventually([&] { return engine.devices().torvik3_ids(true).size() == 1; }, 60s))
        return false;
    const auto id = engine.devices().torvik3_ids(true).front();
    bench::ws_session session(ws_port);
    const auto from = arm.device().received_count();
    session.exchange(R"({"torvik3":[{"device_id":")" + id +
                     R"(","commands":{"set_oscillator":{"settings":{"oscillator":0,)"
                     R"("shape":"sine_wave","amplitude":1,"frequency":20,)"
                     R"("direction":{"x":1,"y":0,"z":0}}}}}]})");
    if (!test::eventually(
            [&] {
                const auto x = force_x_since(arm, from).x;
                return std::any_of(x.begin(), x.end(), [](float v) { return v != 0.f; });
            },
            30s))
        return false;
    std::this_thread::sleep_for(100ms);
    const auto start = arm.device().received_count();
    std::this_thread::sleep_for(2s);
    const auto f = force_x_since(arm, start);
    engine.stop();
    if (f.x.empty()) return false;
    const auto zeros = std::count(f.x.begin(), f.x.end(), 0.f);
    out.zero_percent = 100.0 * static_cast<double>(zeros) / static_cast<double>(f.x.size());
    out.amplitude_ratio = fundamental(f, 20.0) / 1.0;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::ERROR));
    service::main_loop::get_instance();
    auto owned = std::make_unique<rig>();
    if (!owned->ready()) {
        std::fprintf(stderr, "synth bench: the simulated arms did not get ready\n");
        return 1;
    }
    g_rig = owned.get();
    // Checked once, untimed: both channels are bound and sound.
    core::time::delta_time = 1.0 / 16000;
    g_rig->module->tick();
    g_rig->module->vibration().deliver(160);
    float sample = 0.f;
    for (auto& channel : g_rig->module->vibration().subsystems)
        if (!channel.is_active() || !channel.consume_audio(sample)) {
            std::fprintf(stderr, "synth bench: a channel does not sound\n");
            return 1;
        }
    bench::ratio_reporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter)) return 1;
    const auto clock = run_real_clock();
    std::printf("synth tick vs bare module force (2 channels): %.2f\n",
                reporter.time_ratio("BM_SynthTick", "BM_BareModuleForce"));
    std::printf("synth allocations per tick: %.3g\n", reporter.allocations("BM_SynthTick"));
    std::printf("vibration clock frames per second vs 16000: %.4f\n", clock.frames_ratio);
    std::printf("vibration clock allocations per period: %.3g\n", clock.allocations_per_period);
    g_rig = nullptr;
    owned.reset();
    tone_figures tone;
    if (!run_tone(tone)) {
        std::fprintf(stderr, "synth bench: the service did not play the tone on its arm\n");
        return 1;
    }
    std::printf("synth zero force frames during a tone (%%): %.2f\n", tone.zero_percent);
    std::printf("synth tone amplitude at the arm vs asked: %.3f\n", tone.amplitude_ratio);
    return 0;
}
