// The pointing device's output queue against a bare queue of the same type:
// one producer queuing relative pointer moves, one consumer handing them to
// a driver that counts them, measured over interleaved rounds in one run.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <nlohmann/json.hpp>

#include "hid/dsl/default_gestures.hpp"
#include "hid/dsl/loader.hpp"
#include "hid/manager/hid_manager.hpp"
#include "service/cursor_force.hpp"
#include "support/allocation_counter.hpp"

#include "hid/io/mouse_controller.hpp"
#include "hid/io/output_driver.hpp"
#include "hid_gestures.hpp"
#include "hid_session.hpp"
#include "hid/manager/recorded_snapshots.hpp"

namespace {

namespace bio = device_manager::hid::io;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t moves_per_round = 200000;
constexpr int rounds = 15;

class CountingDriver final : public bio::OutputDriver {
public:
    explicit CountingDriver(std::atomic<std::int64_t>& moved) : _moved(moved) {}
    void move_mouse(std::int32_t x, std::int32_t, bio::CoordinateMode) override {
        _moved.fetch_add(x, std::memory_order_release);
    }
    void button(bio::MouseButton, bio::InputDirection) override {}
    void key(bio::KeyCode, bio::InputDirection) override {}
    void scroll(std::int32_t, bio::ScrollAxis) override {}
    std::optional<bio::Position> location() override { return std::nullopt; }
    std::string debug() const override { return "CountingDriver"; }

private:
    std::atomic<std::int64_t>& _moved;
};

// Until the consumer has handed on every move (a minute at most).
bool drained(const std::atomic<std::int64_t>& moved) {
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (moved.load(std::memory_order_acquire) < moves_per_round)
        if (Clock::now() > deadline) return false;
    return true;
}

double ours() {
    std::atomic<std::int64_t> moved{0};
    auto out = bio::create_threaded_driver(std::make_unique<CountingDriver>(moved));
    if (!out) return -1;
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < moves_per_round; ++i) (*out)->move_mouse(1, 0, bio::CoordinateMode::Relative);
    if (!drained(moved)) return -1;
    const std::chrono::duration<double> took = Clock::now() - start;
    (*out)->drain(Clock::now() + std::chrono::minutes(1));
    return took.count();
}

double bare() {
    std::atomic<std::int64_t> moved{0};
    moodycamel::BlockingConcurrentQueue<std::optional<bio::InputAction>> queue;
    CountingDriver driver(moved);
    std::thread consumer([&] {
        std::optional<bio::InputAction> item;
        for (;;) {
            queue.wait_dequeue(item);
            if (!item) return;
            const auto& m = std::get<bio::MoveMouse>(*item);
            driver.move_mouse(m.x, m.y, m.mode);
        }
    });
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < moves_per_round; ++i)
        queue.enqueue(bio::InputAction{bio::MoveMouse{1, 0, bio::CoordinateMode::Relative}});
    const bool ok = drained(moved);
    const std::chrono::duration<double> took = Clock::now() - start;
    queue.enqueue(std::nullopt);
    consumer.join();
    return ok ? took.count() : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}


// ---- the frame ------------------------------------------------------------------
namespace hm = device_manager::hid::manager;

class BenchClock final : public hm::SteadyClock {
public:
    hm::Micros now() const override { return _now; }
    void advance() { _now += hm::Micros(1000); }

private:
    hm::Micros _now{0};
};

// The move set of a pointer motion with the screen walls and a tap pulse,
// and the same laws written out by hand. Both sides read the same stroke of
// inputs from memory, a frame a call, so that neither loop can fold them:
// the pen dips below the floor and rises above it, slows through the static
// band and stops now and then, and the pointer crosses the monitor's left edge.
constexpr std::size_t stroke_frames = 64;

struct ForceRig {
    std::shared_ptr<BenchClock> clock = std::make_shared<BenchClock>();
    hm::HIDForceManager forces{clock, {}};
    std::array<hm::ForceInput, stroke_frames> inputs;
    glm::vec3 floor_normal{0, 0, 1};
    device_manager::framework::MonitorInfo monitor{std::nullopt, 0, 0, 1920, 1080, 1, true};
    float wall_gain = 1;
    ForceRig() {
        forces.set_monitors({monitor});
        forces.begin_move_gesture(0, floor_normal);
        forces.update_monitor_walls(5, 5, floor_normal);
        forces.add_force(hm::Pulse{std::nullopt, hm::Micros(0), 1, 1e9f, false});
        constexpr std::array<float, 8> speeds{0.05f, 0.06f, 0.045f, 0.05f, 0.03f, 0.01f, 0.0005f, 0.04f};
        for (std::size_t k = 0; k < stroke_frames; ++k) {
            const float t = static_cast<float>(k) / stroke_frames, speed = speeds[k % speeds.size()];
            auto& in = inputs[k];
            in.mouse_position = {-8 + 16 * t, 7};
            in.mouse_delta = {0.25f, 0};
            in.cursor_position = {0.01f + 0.01f * t, 0.02f, -0.003f + 0.004f * t};
            in.cursor_velocity = {speed, 0.2f * speed, 0.0f};
        }
    }
    const hm::ForceInput& input(std::size_t i) const { return inputs[i % stroke_frames]; }
};

// The floor and the monitor reach the inline laws as they reach the force
// manager, as values in memory, so that the optimiser folds no more of them
// on one side than on the other: the drag's projection off the floor, the
// screen walls' turn onto it (none for this floor) and the walls' gain.
struct InlineLaws {
    glm::vec3 filter{0.0f};
    glm::vec3 n;
    glm::mat3 projection{1.0f}, rotation{1.0f};
    std::array<std::array<float, 3>, 4> walls;  // the normal's x and y, the position
    float gain;
    explicit InlineLaws(const ForceRig& rig) : n(rig.floor_normal), gain(rig.wall_gain) {
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) projection[c][r] -= n[r] * n[c];
        const auto r = bio::logical_rect(rig.monitor);
        walls = {{{1, 0, r.left}, {0, 1, r.top}, {-1, 0, -r.right}, {0, -1, -r.bottom}}};
        benchmark::DoNotOptimize(*this);
    }
    glm::vec3 total(const hm::ForceInput& in, const device_manager::hid::api::ForceSettings& s) {
        const glm::vec3 p = in.cursor_position, v = in.cursor_velocity;
        glm::vec3 f(0.0f);
        const float d = glm::dot(p, n);
        if (d < 0) f += n * (-d * s.mousefloor_stiffness - glm::dot(v, n) * s.mousefloor_damping);
        const glm::vec3 u = projection * v;
        const float vs = s.mouse_drag_static_to_kinetic_velocity;
        if (glm::length(u) < 0.05f * vs) {
            filter = u;
        } else {
            filter = 0.7f * filter + 0.3f * u;
            const float w = glm::length(filter);
            const float depth = std::clamp(-d, 0.0f, s.friction_pressure_max_depth);
            const float kinetic = ((s.friction_pressure_multiplier - 1) * depth / s.friction_pressure_max_depth + 1) *
                                  s.mouse_drag_kinectic_friction;
            const float magnitude = w < vs ? (w / vs) * s.mouse_drag_static_to_kinectic_friction_ratio * kinetic : kinetic;
            f += -(filter / w) * magnitude;
        }
        glm::vec3 w(0.0f);
        for (const auto& wall : walls) {
            const float c = in.mouse_position.x * wall[0] + in.mouse_position.y * wall[1] - wall[2];
            if (!(c < 0)) continue;
            const float k = -c * s.monitor_wall_strength -
                            (in.mouse_delta.x * wall[0] + in.mouse_delta.y * wall[1]) * s.monitor_wall_damping;
            w += rotation * glm::vec3(wall[0] * k, -wall[1] * k, 0) * gain;
        }
        f += w;
        f += -in.orientation[1];
        return f;
    }
};

constexpr int totals_per_round = 200000;

double ours_total(ForceRig& rig, glm::vec3& sink) {
    const auto start = Clock::now();
    for (int i = 0; i < totals_per_round; ++i) sink += rig.forces.get_total_force(rig.input(i), true, rig.wall_gain);
    return std::chrono::duration<double>(Clock::now() - start).count();
}
double inline_total(InlineLaws& laws, const ForceRig& rig, glm::vec3& sink) {
    const auto start = Clock::now();
    for (int i = 0; i < totals_per_round; ++i) sink += laws.total(rig.input(i), rig.forces.settings());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The stroke recorded from the service, over and over.
std::vector<std::string> stroke_texts(std::size_t n) {
    const auto recorded = hub_test::recorded_snapshots("stroke.jsonl");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n && !recorded.empty(); ++i) out.push_back(recorded[i % recorded.size()]);
    return out;
}

struct Cells final : hm::BrowserCells, hm::ActiveApplication {
    void current_url(std::string& out) const override { out.assign("https://example.org/page"); }
    std::optional<hm::HapticElement> current_haptic_element() const override { return std::nullopt; }
    void update_active_app() override {}
    void current_app_name(std::string& out) const override { out.assign("Terminal"); }
};

struct FrameRig {
    std::shared_ptr<BenchClock> clock = std::make_shared<BenchClock>();
    std::atomic<std::int64_t> moved{0};
    std::unique_ptr<hm::HIDManager> manager;
    std::shared_ptr<bio::ChannelOutputDriver> driver;
    std::string force;
    FrameRig() {
        auto threaded = bio::create_threaded_driver(std::make_unique<CountingDriver>(moved));
        if (threaded) driver = std::shared_ptr<bio::ChannelOutputDriver>(std::move(*threaded));
        auto cells = std::make_shared<Cells>();
        hm::Collaborators c;
        c.driver = driver;
        c.application = cells;
        c.browser = cells;
        c.clock = clock;
        c.monitors = {{std::nullopt, 0, 0, 1920, 1080, 1, true}, {std::nullopt, 1920, 0, 1920, 1080, 1, false}};
        auto set = device_manager::hid::dsl::compile_gesture_file(device_manager::hid::dsl::default_gestures_text());
        manager = std::make_unique<hm::HIDManager>(
            std::move(c), std::make_unique<hm::RuntimeGestureLanguage>(std::move(set.gestures)), device_manager::hid::api::HIDSettings{});
        manager->apply_settings({});
    }
    ~FrameRig() {
        if (driver) driver->drain(Clock::now() + std::chrono::minutes(1));
    }
    void run(const std::string& text) {
        clock->advance();
        manager->process_data_from_controller(text);
        manager->process_frame();
        force = manager->get_force_feedback_message("1");
    }
};

double ours_frames(FrameRig& rig, const std::vector<std::string>& texts) {
    const auto start = Clock::now();
    for (const auto& t : texts) rig.run(t);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double bare_frames(const std::vector<std::string>& texts, std::size_t& sink) {
    const auto format = device_manager::service::commands::WireFormat::vector();
    const auto start = Clock::now();
    for (const auto& t : texts) {
        const auto j = nlohmann::json::parse(t);
        const auto& arm = j.at("torvik3").at(0).at("state");
        const auto& grip = j.at("wireless_sarn_grip").at(0).at("state");
        sink += arm.size() + grip.size();
        std::string out;
        out.reserve(160);
        format.write_cursor_force(out, "1", 0.1, 0.2, 1.5);
        sink += out.size();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int frame_benchmarks() {
    ForceRig force_rig;
    InlineLaws laws(force_rig);
    {
        ForceRig check;
        InlineLaws once(check);
        for (std::size_t k = 0; k < stroke_frames; ++k) {
            const auto& in = check.input(k);
            const glm::vec3 a = check.forces.get_total_force(in, true, check.wall_gain);
            const glm::vec3 b = once.total(in, check.forces.settings());
            if (glm::length(a - b) > 1e-5f) {
                std::fprintf(stderr, "the inline laws differ at frame %zu: (%g %g %g) vs (%g %g %g)\n", k, a.x, a.y, a.z,
                             b.x, b.y, b.z);
                return 1;
            }
        }
    }
    glm::vec3 sink(0.0f);
    ours_total(force_rig, sink);
    inline_total(laws, force_rig, sink);
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        const double o = ours_total(force_rig, sink), b = inline_total(laws, force_rig, sink);
        ratios.push_back(b / o);
    }
    const auto before = korva::bench::allocations();
    for (int i = 0; i < 10000; ++i)
        sink += force_rig.forces.get_total_force(force_rig.input(i), true, force_rig.wall_gain);
    const auto total_allocs = korva::bench::allocations() - before;
    std::printf("hid total force vs inline force sum: %.2f\n", median(ratios));
    std::printf("hid total force allocations: %llu\n", static_cast<unsigned long long>(total_allocs));

    const auto texts = stroke_texts(2000);
    if (texts.empty()) {
        std::fprintf(stderr, "no recorded snapshots\n");
        return 1;
    }
    FrameRig rig;
    if (!rig.driver) {
        std::fprintf(stderr, "no output thread\n");
        return 1;
    }
    std::size_t bare_sink = 0;
    ours_frames(rig, texts);
    bare_frames(texts, bare_sink);
    std::vector<double> frame_ratios;
    for (int r = 0; r < 5; ++r) {
        const double o = ours_frames(rig, texts), b = bare_frames(texts, bare_sink);
        frame_ratios.push_back(b / o);
    }
    const auto frames_before = korva::bench::allocations();
    ours_frames(rig, texts);
    const double per_frame =
        static_cast<double>(korva::bench::allocations() - frames_before) / static_cast<double>(texts.size());
    std::printf("hid frame vs bare parse and write: %.2f\n", median(frame_ratios));
    std::printf("hid frame allocations per frame: %.2f\n", per_frame);
    if (sink.x == 12345.f) std::printf("%zu\n", bare_sink);
    return 0;
}

}  // namespace

int main() {
    // Interleaved, so that both see the same machine; once each first, untimed.
    ours();
    bare();
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        const double o = ours(), b = bare();
        if (o <= 0 || b <= 0) {
            std::fprintf(stderr, "a round lost moves\n");
            return 1;
        }
        ratios.push_back(b / o);  // calls per second over bare enqueues per second
    }
    std::printf("hid output enqueue vs bare queue push: %.2f\n", median(ratios));
    const int gestures = run_gesture_benchmarks();
    const int frames = frame_benchmarks();
    return frames | gestures | run_session_benchmark();
}
