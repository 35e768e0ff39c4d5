// links: protocol korva_sim
// Force-and-state exchanges of the arm client against the simulated arm, and
// in the same run a bare write-then-read echo over the same kind of pty pair:
// the most this machine's pseudo-terminals allow. Read the ratio, not the
// times. A pty's latency swings several times over from one second to the
// next on a shared machine, so the ratios come from interleaved rounds (echo,
// then each arm path, on fresh rigs) and are the median of the rounds' own
// ratios. Allocations are counted on the threads of the client (the caller's
// and the I/O thread), not on the simulated arm's. A reply that does not come
// ends the program with one line saying so.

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
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>

#include "support/allocation_counter.hpp"
#include "support/bounded_wait.hpp"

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
constexpr int k_rounds = 9;
constexpr std::uint64_t k_round_exchanges = 3000;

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

// Exchanges per second of `n` calls of `exchange`, and the allocations the
// client's threads made per exchange meanwhile.
struct measured {
    double rate = 0.0;
    double allocations = 0.0;
};

template <class F>
measured measure(std::uint64_t n, F&& exchange) {
    const auto allocations_before = korva::bench::counted_thread_allocations();
    const auto start = clock_type::now();
    for (std::uint64_t i = 0; i < n; ++i) exchange();
    const std::chrono::duration<double> elapsed = clock_type::now() - start;
    const auto allocations = korva::bench::counted_thread_allocations() - allocations_before;
    return {static_cast<double>(n) / elapsed.count(), static_cast<double>(allocations) / static_cast<double>(n)};
}

// The peer: a force message out, a state-sized reply back, one thread per side.
class echo_rig {
public:
    echo_rig() : _host(::open(_pty.slave_path().c_str(), O_RDWR | O_NOCTTY)) {
        termios raw{};
        ::tcgetattr(_host, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(_host, TCSANOW, &raw);
        // Blocking on both ends: the loop is all the two threads do.
        const int master = _pty.master_fd();
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) & ~O_NONBLOCK);
        _device = std::thread([this] {
            std::uint8_t in[k_force_message], out[k_state_reply] = {43};
            while (!_quit && read_all(_pty.master_fd(), in, sizeof(in)))
                write_all(_pty.master_fd(), out, sizeof(out));
        });
    }
    ~echo_rig() {
        _quit = true;
        exchange();  // lets the device see quit
        _device.join();
        ::close(_host);
    }
    echo_rig(const echo_rig&) = delete;
    echo_rig& operator=(const echo_rig&) = delete;
    bool started() const { return true; }

    void exchange() {
        std::uint8_t out[k_force_message] = {42}, in[k_state_reply];
        write_all(_host, out, sizeof(out));
        read_all(_host, in, sizeof(in));
    }

private:
    korva::sim::pty_pair _pty;
    int _host;
    std::atomic<bool> _quit{false};
    std::thread _device;
};

// Counts the state replies and wakes the caller waiting for one.
// The client's reply time-out wakes the caller at once: that reply is lost.
class reply_counter final : public device_client_listener, public torvik3_protocol_listener {
public:
    void on_stop() override {}
    void on_timeout() override {
        _timed_out = true;
        replies.bump();
    }
    void on_message_received() override { replies.bump(); }
    void wait_next() { await(replies.count()); }
    void await(std::uint32_t seen) {
        static constexpr const char* what = "the simulated arm's state reply";
        replies.wait_past(seen, what);
        if (_timed_out) korva::bench::reply_lost(what);
    }
    korva::bench::reply_signal replies;

private:
    std::atomic<bool> _timed_out{false};
};

// The arm client on a simulated arm, its I/O thread counted.
class arm_rig {
public:
    arm_rig() : _client(_arm.path(), 300, _io.context()) {
        korva::core::log::set_min_severity(3);
        _client.bind_owner(_owner);
        _client.add_listener(std::static_pointer_cast<device_client_listener>(counter));
        _client.add_listener(std::static_pointer_cast<torvik3_protocol_listener>(counter));
        if (!_client.start()) return;
        std::atomic<bool> counting{false};
        boost::asio::post(_io.context(), [&] {
            korva::bench::count_this_thread(true);
            counting = true;
        });
        korva::bench::wait_until([&] { return counting.load(); }, "the I/O thread's first job");
        started = true;
    }
    ~arm_rig() { _client.stop(); }
    arm_rig(const arm_rig&) = delete;
    arm_rig& operator=(const arm_rig&) = delete;

    void set_force() {
        _client.set_cursor_force({_f, -_f, 0.5f});
        _f += 1e-3f;
    }

    bool started = false;
    std::shared_ptr<reply_counter> counter = std::make_shared<reply_counter>();

private:
    korva::sim::torvik3 _arm;
    korva::test::io_thread _io;
    std::shared_ptr<int> _owner = std::make_shared<int>(0);
    torvik3_client _client;
    float _f = 0.0f;
};

// The main loop's path: a force per tick, its state reply awaited before the
// next tick.
class force_rig {
public:
    force_rig() {
        if (!_arm.started) return;
        korva::bench::count_this_thread(true);
        for (int i = 0; i < 200; ++i) exchange();  // warms the handler memory
    }
    ~force_rig() { korva::bench::count_this_thread(false); }
    bool started() const { return _arm.started; }
    void exchange() {
        const auto before = _arm.counter->replies.count();
        _arm.set_force();
        _arm.counter->await(before);
    }

private:
    arm_rig _arm;
};

// The service's path: the main loop keeps a force pending from its own
// thread and never waits; the client writes the newest one as soon as a reply
// is in, on its I/O thread. The caller only watches the replies go by. Paused,
// the main loop sends nothing, so the rig can wait beside the others.
class streaming_rig {
public:
    streaming_rig() {
        if (!_arm.started) return;
        _main_loop = std::thread([this] {
            korva::bench::count_this_thread(true);
            for (;;) {
                _feeding.wait(false);
                if (_quit) return;
                _arm.set_force();
                std::this_thread::yield();
            }
        });
        resume();
        for (int i = 0; i < 200; ++i) exchange();
    }
    ~streaming_rig() {
        _quit = true;
        resume();
        if (_main_loop.joinable()) _main_loop.join();
    }
    bool started() const { return _arm.started; }
    void exchange() { _arm.counter->wait_next(); }
    void resume() {
        _feeding = true;
        _feeding.notify_one();
    }
    void pause() { _feeding = false; }

private:
    arm_rig _arm;
    std::atomic<bool> _quit{false};
    std::atomic<bool> _feeding{false};
    std::thread _main_loop;
};

template <class Rig>
void run_rig(benchmark::State& state) {
    // The echo's reads block: bounded from outside.
    korva::bench::stall_guard guard("a benchmark run of the pty rigs");
    Rig rig;
    if (!rig.started()) {
        state.SkipWithError("the simulated arm did not open");
        return;
    }
    for (auto _ : state) rig.exchange();
    state.SetItemsProcessed(state.iterations());
}

void BM_raw_pty_echo(benchmark::State& state) { run_rig<echo_rig>(state); }
void BM_arm_streaming_exchange(benchmark::State& state) { run_rig<streaming_rig>(state); }
void BM_arm_force_exchange(benchmark::State& state) { run_rig<force_rig>(state); }

BENCHMARK(BM_raw_pty_echo)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_arm_streaming_exchange)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_arm_force_exchange)->UseRealTime()->MinTime(1.0);

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The rigs live through every round: an arm just opened answers slowly
    // for its first seconds.
    korva::bench::stall_guard whole("the interleaved rounds and their rigs", std::chrono::minutes(10));
    echo_rig echo;
    streaming_rig streamer;
    streamer.pause();
    force_rig forcer;
    if (!streamer.started() || !forcer.started()) {
        std::fprintf(stderr, "the simulated arm did not open\n");
        return 1;
    }
    const auto on = [](auto& rig) { return measure(k_round_exchanges, [&] { rig.exchange(); }); };
    std::vector<double> streaming, force;
    double streaming_allocations = 0.0, force_allocations = 0.0;
    for (int round = 0; round < k_rounds; ++round) {
        korva::bench::stall_guard guard("a round of the interleaved exchanges");
        const auto e = on(echo);
        streamer.resume();
        for (int i = 0; i < 50; ++i) streamer.exchange();
        const auto s = on(streamer);
        streamer.pause();
        const auto f = on(forcer);
        streaming.push_back(s.rate / e.rate);
        force.push_back(f.rate / e.rate);
        streaming_allocations = std::max(streaming_allocations, s.allocations);
        force_allocations = std::max(force_allocations, f.allocations);
    }
    std::printf("arm streaming exchange rate vs raw pty echo: %.2f\n", median(streaming));
    std::printf("arm streaming allocations per exchange: %.3g\n", streaming_allocations);
    std::printf("arm exchange rate vs raw pty echo: %.2f\n", median(force));
    std::printf("arm allocations per exchange: %.3g\n", force_allocations);
    return 0;
}
