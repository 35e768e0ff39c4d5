// The wireless grip's per-tick work and its status path. The main loop calls
// send_extension_data() and sweep_pending_parameter_sets() on every ready grip
// at every tick; with nothing due that must cost about a clock read, measured
// against steady_clock::now() in the same run. The grip is fed through its
// listener operations, as its client feeds it, without a port.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "support/allocation_counter.hpp"

namespace {

using namespace korva;
using devices::wireless_sarn_grip;
using clock_type = std::chrono::steady_clock;

double g_clock_ns = 0.0;
double g_idle_ns = 0.0;
double g_idle_allocations = 0.0;
double g_status_allocations = 0.0;

// Nanoseconds per iteration of the loop just run.
double per_iteration(clock_type::time_point start, benchmark::State& state) {
    const auto ns = std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
    return state.iterations() > 0 ? ns / static_cast<double>(state.iterations()) : 0.0;
}

std::shared_ptr<wireless_sarn_grip> ready_grip(boost::asio::io_context& io) {
    auto grip = std::make_shared<wireless_sarn_grip>("/dev/ttyBENCH", io);
    protocol::wireless_sarn_grip_status_update_payload status;
    status.fields.handle_id = 1234;
    status.fields.quaternion_w = 0x7FFF;
    status.fields.battery = 200;
    grip->on_status_update_received(status);
    protocol::wireless_sarn_grip_device_handle_info_payload info;
    info.handle_id = 1234;
    info.device_type = 0x01;
    info.firmware_major = 3;
    info.firmware_minor = 1;
    grip->on_handle_device_info_received(info);
    return grip;
}

void BM_SteadyClockRead(benchmark::State& state) {
    const auto start = clock_type::now();
    for (auto _ : state) benchmark::DoNotOptimize(clock_type::now());
    g_clock_ns = per_iteration(start, state);
}
BENCHMARK(BM_SteadyClockRead);

void BM_GripIdleTick(benchmark::State& state) {
    boost::asio::io_context io;
    const auto grip = ready_grip(io);
    const auto before = bench::allocations();
    const auto start = clock_type::now();
    for (auto _ : state) {
        grip->send_extension_data();
        grip->sweep_pending_parameter_sets();
    }
    g_idle_ns = per_iteration(start, state);
    g_idle_allocations = static_cast<double>(bench::allocations() - before) /
                         static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["allocs"] = g_idle_allocations;
}
BENCHMARK(BM_GripIdleTick);

// One status of each variant per iteration, both filters on; the quaternion
// turns a little every time so the filters have work.
void BM_GripStatusUpdate(benchmark::State& state) {
    boost::asio::io_context io;
    const auto grip = ready_grip(io);
    protocol::wireless_sarn_grip_status_update_payload base;
    protocol::wireless_sarn_grip_extended_status_update_payload extended;
    protocol::wireless_sarn_grip_v2_status_update_payload v2;
    protocol::wireless_sarn_grip_v3_status_update_payload v3;
    for (auto* f : {&base.fields, &extended.fields, &v2.fields, &v3.fields}) {
        f->handle_id = 1234;
        f->battery = 200;
    }
    v2.angular_rate = v3.angular_rate = 40;
    std::uint16_t step = 0;
    const auto turn = [&](protocol::wireless_sarn_grip_status_fields& f) {
        ++step;
        f.quaternion_w = static_cast<std::uint16_t>(32000 - (step & 0xFF));
        f.quaternion_z = static_cast<std::uint16_t>(step & 0xFF);
    };
    const auto before = bench::allocations();
    for (auto _ : state) {
        turn(base.fields);
        grip->on_status_update_received(base);
        turn(extended.fields);
        grip->on_status_update_received(extended);
        turn(v2.fields);
        grip->on_status_update_received(v2);
        turn(v3.fields);
        grip->on_status_update_received(v3);
    }
    g_status_allocations = static_cast<double>(bench::allocations() - before) /
                           static_cast<double>(4 * std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["allocs"] = g_status_allocations;
}
BENCHMARK(BM_GripStatusUpdate);

}  // namespace

int main(int argc, char** argv) {
    core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::ERROR));
    // Both filters on, before any grip takes the one-euro parameters.
    core::settings::apply_json("devices/*sarn_grip/filters/orientation_filter",
                               R"({"enabled":true})");
    core::settings::apply_json("devices/*sarn_grip/filters/adaptive/enabled", "true");

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double ratio = g_clock_ns > 0 ? g_idle_ns / g_clock_ns : 0.0;
    std::printf("grip idle tick vs steady clock read: %.2f\n", ratio);
    std::printf("grip allocations per idle tick: %.3g\n", g_idle_allocations);
    std::printf("grip allocations per status update: %.3g\n", g_status_allocations);
    return 0;
}
