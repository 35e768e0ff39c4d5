// links: service korva_sim
// One arm cycle against the simulated arm at firmware 7.12, as the main loop
// runs it (a force added, the tick's send, the reply handled, the cursor read
// back), and in the same run the bare client's cycle (a force request, its
// reply awaited). Read the ratio, not the times. Allocations are counted on
// the caller's thread and the I/O thread, not on the simulated arm's.
// A reply that does not come ends the program with one line saying so (a
// figure with a lost reply in it would measure the time-out).
// KORVA_BENCH_ARM_SILENT_AFTER=N silences the simulated arm after N cycles of
// each benchmark, for the test that shows the program then ends on its own.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "devices/torvik3.hpp"
#include "protocol/firmware/torvik3/client.hpp"
#include "sim/torvik3.hpp"
#include "support/allocation_counter.hpp"
#include "support/bounded_wait.hpp"
#include "support/io_thread.hpp"

namespace {

using namespace korva::protocol;
using clock_type = std::chrono::steady_clock;

double g_client_rate = 0.0;
double g_arm_rate = 0.0;
double g_allocations_per_cycle = -1.0;

korva::sim::torvik3::info arm_info() {
    korva::sim::torvik3::info info;
    info.id = 0x1A2B;
    info.model = 5;
    info.fw_major = 7;
    info.fw_minor = 12;
    return info;
}

// Replies seen, whoever listens. The client's reply time-out wakes the
// caller at once: that reply is lost.
struct reply_counter : device_client_listener, korva::devices::device_update_listener {
    void on_stop() override {}
    void on_timeout() override {
        timed_out = true;
        replies.bump();
    }
    void on_message_received() override { replies.bump(); }
    void on_device_update(korva::devices::device_type, const std::string&) override { replies.bump(); }

    // The next reply after `seen`, or the program ends saying which was lost.
    void await(std::uint32_t seen, const char* what) {
        replies.wait_past(seen, what);
        if (timed_out) korva::bench::reply_lost(what);
    }
    korva::bench::reply_signal replies;
    std::atomic<bool> timed_out{false};
};

void count_io_thread(korva::test::io_thread& io) {
    std::atomic<bool> counting{false};
    boost::asio::post(io.context(), [&] {
        korva::bench::count_this_thread(true);
        counting = true;
    });
    korva::bench::wait_until([&] { return counting.load(); }, "the I/O thread's first job");
}

// How many cycles the simulated arm answers; 0: all of them.
std::int64_t silent_after() {
    const char* n = std::getenv("KORVA_BENCH_ARM_SILENT_AFTER");
    return n ? std::atoll(n) : 0;
}

// Runs `cycle` under the benchmark's loop; the rate is cycles per second.
template <class Cycle>
void measure(benchmark::State& state, korva::sim::torvik3& arm, Cycle&& cycle, double& rate) {
    for (int i = 0; i < 200; ++i) cycle();  // warms the handler memory
    korva::bench::count_this_thread(true);
    const auto allocations_before = korva::bench::counted_thread_allocations();
    const auto silent = silent_after();
    std::int64_t cycles = 0;
    const auto start = clock_type::now();
    for (auto _ : state) {
        if (silent > 0 && cycles == silent) arm.stay_silent();
        cycle();
        ++cycles;
    }
    const std::chrono::duration<double> elapsed = clock_type::now() - start;
    const auto allocations = korva::bench::counted_thread_allocations() - allocations_before;
    korva::bench::count_this_thread(false);
    state.SetItemsProcessed(cycles);
    // The short runs that size the loop would give a noisy best.
    if (cycles >= 1000) rate = std::max(rate, static_cast<double>(cycles) / elapsed.count());
    const double per = cycles ? static_cast<double>(allocations) / static_cast<double>(cycles) : -1;
    if (per > g_allocations_per_cycle) g_allocations_per_cycle = per;
}

void BM_bare_client_cycle(benchmark::State& state) {
    korva::core::log::set_min_severity(3);
    korva::sim::torvik3 arm;
    arm.set_info(arm_info());
    korva::test::io_thread io;
    auto counter = std::make_shared<reply_counter>();
    auto owner = std::make_shared<int>(0);
    torvik3_client client(arm.path(), 300, io.context());
    client.bind_owner(owner);
    client.add_listener(std::static_pointer_cast<device_client_listener>(counter));
    if (!client.start()) return state.SkipWithError("the simulated arm did not open");
    count_io_thread(io);
    float f = 0.f;
    measure(
        state, arm,
        [&] {
            const auto before = counter->replies.count();
            client.set_cursor_force({f, -f, 0.5f});
            f += 1e-3f;
            counter->await(before, "the simulated arm's reply to the bare client's force");
        },
        g_client_rate);
    client.stop();
}

void BM_arm_device_cycle(benchmark::State& state) {
    // Each stop is reported at WARNING; the figures are what counts here.
    korva::core::log::set_min_severity(4);
    korva::sim::torvik3 arm;
    arm.set_info(arm_info());
    korva::test::io_thread io;
    // Real time, moved past the wake-up delay once the arm has answered.
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    korva::devices::torvik3_timing timing;
    timing.steady = [offset] {
        return clock_type::now() + std::chrono::nanoseconds(offset->load());
    };
    auto device = std::make_shared<korva::devices::torvik3>(1, arm.path(), io.context(), timing);
    auto counter = std::make_shared<reply_counter>();
    device->add_listener(counter);
    if (!device->start()) return state.SkipWithError("the simulated arm did not open");
    korva::bench::wait_until([&] { return device->get_state(false).info_received; },
                             "the simulated arm's info reply");
    *offset = std::chrono::nanoseconds(std::chrono::seconds(6)).count();
    const auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (!device->get_state(false).ready && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!device->get_state(false).ready) {
        device->stop();
        return state.SkipWithError("the arm did not become ready");
    }
    count_io_thread(io);
    float f = 0.f, sink = 0.f;
    measure(
        state, arm,
        [&] {
            const auto before = counter->replies.count();
            device->add_end_effector_force({f, -f, 0.5f});
            device->send_forces();
            f += 1e-3f;
            counter->await(before, "the simulated arm's reply to the device's forces");
            sink += device->get_cursor_position_output().x;
        },
        g_arm_rate);
    benchmark::DoNotOptimize(sink);
    device->stop();
}

// The best of three: a loaded machine stalls one run or another.
BENCHMARK(BM_bare_client_cycle)->UseRealTime()->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_arm_device_cycle)->UseRealTime()->MinTime(1.0)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double ratio = g_client_rate > 0 ? g_arm_rate / g_client_rate : 0.0;
    std::printf("arm device cycle rate vs bare client: %.2f\n", ratio);
    std::printf("arm device allocations per cycle: %.3g\n", g_allocations_per_cycle);
    return 0;
}
