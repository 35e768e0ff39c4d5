// links: protocol korva_sim
// Force-and-state exchanges of the arm client against the simulated arm, and
// in the same run a bare write-then-read echo over the same kind of pty pair:
// the most this machine's pseudo-terminals allow. Read the ratio, not the
// times. Allocations are counted on the threads of the client (the caller's
// and the I/O thread), not on the simulated arm's.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include <benchmark/benchmark.h>

#include "support/allocation_counter.hpp"
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "protocol/firmware/torvik3/client.hpp"
#include "sim/pty_pair.hpp"
#include "sim/torvik3.hpp"
#include "support/io_thread.hpp"


namespace {

using namespace korva::protocol;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t k_force_message = 13;  // 42, force x, y, z
constexpr std::size_t k_state_reply = 25;    // 43, position, velocity

double g_echo_rate = 0.0;
double g_arm_rate = 0.0;
double g_allocations_per_exchange = -1.0;
double g_streaming_rate = 0.0;
double g_streaming_allocations = -1.0;

bool read_all(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const auto n = ::read(fd, data + done, size - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const auto n = ::write(fd, data + done, size - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The peer: a force message out, a state-sized reply back, one thread per side.
void BM_raw_pty_echo(benchmark::State& state) {
    korva::sim::pty_pair pty;
    const int host = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    ::tcgetattr(host, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(host, TCSANOW, &raw);
    // Blocking on both ends: the loop is all the two threads do.
    const int master = pty.master_fd();
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) & ~O_NONBLOCK);
    std::atomic<bool> quit{false};
    std::thread device([&] {
        std::uint8_t in[k_force_message], out[k_state_reply] = {43};
        while (!quit && read_all(pty.master_fd(), in, sizeof(in)))
            write_all(pty.master_fd(), out, sizeof(out));
    });
    std::uint8_t out[k_force_message] = {42}, in[k_state_reply];
    std::int64_t exchanges = 0;
    const auto start = clock_type::now();
    for (auto _ : state) {
        write_all(host, out, sizeof(out));
        read_all(host, in, sizeof(in));
        ++exchanges;
    }
    const std::chrono::duration<double> elapsed = clock_type::now() - start;
    quit = true;
    write_all(host, out, sizeof(out));  // lets the device see quit
    device.join();
    ::close(host);
    state.SetItemsProcessed(exchanges);
    g_echo_rate = std::max(g_echo_rate, static_cast<double>(exchanges) / elapsed.count());
}

// Counts the state replies and wakes the caller waiting for one.
class reply_counter final : public device_client_listener, public torvik3_protocol_listener {
public:
    void on_stop() override {}
    void on_timeout() override {}
    void on_message_received() override {
        replies.fetch_add(1, std::memory_order_release);
        replies.notify_one();
    }
    std::atomic<std::uint64_t> replies{0};
};

// The main loop's path: a force per tick, its state reply awaited before the
// next tick.
void BM_arm_force_exchange(benchmark::State& state) {
    korva::core::log::set_min_severity(3);
    korva::sim::torvik3 arm;
    korva::test::io_thread io;
    auto counter = std::make_shared<reply_counter>();
    auto owner = std::make_shared<int>(0);
    {
        torvik3_client client(arm.path(), 300, io.context());
        client.bind_owner(owner);
        client.add_listener(std::static_pointer_cast<device_client_listener>(counter));
        client.add_listener(std::static_pointer_cast<torvik3_protocol_listener>(counter));
        if (!client.start()) {
            state.SkipWithError("the simulated arm did not open");
            return;
        }
        std::atomic<bool> counting{false};
        boost::asio::post(io.context(), [&] {
            korva::bench::count_this_thread(true);
            counting = true;
        });
        while (!counting) std::this_thread::yield();

        float f = 0.0f;
        auto exchange = [&] {
            const auto before = counter->replies.load(std::memory_order_acquire);
            client.set_cursor_force({f, -f, 0.5f});
            f += 1e-3f;
            counter->replies.wait(before, std::memory_order_acquire);
        };
        for (int i = 0; i < 200; ++i) exchange();  // warms the handler memory

        korva::bench::count_this_thread(true);
        const auto allocations_before = korva::bench::counted_thread_allocations();
        const auto replies_before = counter->replies.load();
        const auto start = clock_type::now();
        for (auto _ : state) exchange();
        const std::chrono::duration<double> elapsed = clock_type::now() - start;
        const auto exchanges = counter->replies.load() - replies_before;
        const auto allocations = korva::bench::counted_thread_allocations() - allocations_before;
        korva::bench::count_this_thread(false);
        client.stop();

        state.SetItemsProcessed(static_cast<std::int64_t>(exchanges));
        g_arm_rate = std::max(g_arm_rate, static_cast<double>(exchanges) / elapsed.count());
        const double per = exchanges ? static_cast<double>(allocations) / exchanges : -1.0;
        if (g_allocations_per_exchange < 0 || per > g_allocations_per_exchange)
            g_allocations_per_exchange = per;
    }
}

// The service's path: the main loop keeps a force pending from its own
// thread and never waits; the client writes the newest one as soon as a reply
// is in, on its I/O thread. The loop here only watches the replies go by.
void BM_arm_streaming_exchange(benchmark::State& state) {
    korva::core::log::set_min_severity(3);
    korva::sim::torvik3 arm;
    korva::test::io_thread io;
    auto counter = std::make_shared<reply_counter>();
    auto owner = std::make_shared<int>(0);
    torvik3_client client(arm.path(), 300, io.context());
    client.bind_owner(owner);
    client.add_listener(std::static_pointer_cast<device_client_listener>(counter));
    if (!client.start()) {
        state.SkipWithError("the simulated arm did not open");
        return;
    }
    std::atomic<bool> counting{false};
    boost::asio::post(io.context(), [&] {
        korva::bench::count_this_thread(true);
        counting = true;
    });
    while (!counting) std::this_thread::yield();

    std::atomic<bool> quit{false};
    std::atomic<bool> feeding{false};
    std::thread main_loop([&] {
        korva::bench::count_this_thread(true);
        feeding = true;
        float f = 0.0f;
        while (!quit) {
            client.set_cursor_force({f, -f, 0.5f});
            f += 1e-3f;
            std::this_thread::yield();
        }
    });
    while (!feeding) std::this_thread::yield();
    auto next_reply = [&] {
        const auto before = counter->replies.load(std::memory_order_acquire);
        counter->replies.wait(before, std::memory_order_acquire);
    };
    for (int i = 0; i < 200; ++i) next_reply();

    const auto allocations_before = korva::bench::counted_thread_allocations();
    const auto replies_before = counter->replies.load();
    const auto start = clock_type::now();
    for (auto _ : state) next_reply();
    const std::chrono::duration<double> elapsed = clock_type::now() - start;
    const auto exchanges = counter->replies.load() - replies_before;
    const auto allocations = korva::bench::counted_thread_allocations() - allocations_before;
    quit = true;
    main_loop.join();
    client.stop();

    state.SetItemsProcessed(static_cast<std::int64_t>(exchanges));
    if (exchanges >= 1000)  // the short runs that size the loop would give a noisy best
        g_streaming_rate = std::max(g_streaming_rate, static_cast<double>(exchanges) / elapsed.count());
    const double per = exchanges ? static_cast<double>(allocations) / exchanges : -1.0;
    if (per > g_streaming_allocations) g_streaming_allocations = per;
}

BENCHMARK(BM_raw_pty_echo)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_arm_streaming_exchange)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_arm_force_exchange)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double streaming = g_echo_rate > 0 ? g_streaming_rate / g_echo_rate : 0.0;
    std::printf("arm streaming exchange rate vs raw pty echo: %.2f\n", streaming);
    std::printf("arm streaming allocations per exchange: %.3g\n", g_streaming_allocations);
    const double ratio = g_echo_rate > 0 ? g_arm_rate / g_echo_rate : 0.0;
    std::printf("arm exchange rate vs raw pty echo: %.2f\n", ratio);
    std::printf("arm allocations per exchange: %.3g\n", g_allocations_per_exchange);
    return 0;
}
