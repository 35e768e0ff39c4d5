// links: protocol
// Status frames through the wireless grip transceiver client, from the far end
// of a pseudo-terminal to the listener's event. Peer: a bare Asio serial port
// on the same kind of pty that reads the same bytes in the same 20-byte reads
// and only counts END bytes, so the ratio is the client's own cost (SLIP
// decoding, checksums, statistics, dispatch) over the transport. Read the
// ratio, not the times.

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>

#include "core/log.hpp"
#include "protocol/firmware/wireless_sarn_grip/client.hpp"
#include "support/bounded_wait.hpp"

namespace {

using namespace korva::protocol;
namespace asio = boost::asio;

constexpr std::size_t k_batch = 1000;

// One frame of each variant, in turn, as the transceiver sends them.
std::vector<std::uint8_t> batch_bytes() {
    std::vector<std::uint8_t> wire, frame, stuffed;
    for (std::size_t i = 0; i < k_batch; ++i) {
        static constexpr std::size_t sizes[] = {19, 27, 31, 34};
        frame.assign(sizes[i % 4], 0);
        frame[0] = wireless_sarn_grip_code::status_update;
        frame[2] = static_cast<std::uint8_t>(frame.size() - 4);
        for (std::size_t b = 3; b + 1 < frame.size(); ++b)
            frame[b] = static_cast<std::uint8_t>(i * 7 + b * 13);  // some need stuffing
        frame.back() = compute_buffer_checksum(frame);
        encode_slip(frame, stuffed);
        wire.insert(wire.end(), stuffed.begin(), stuffed.end());
    }
    return wire;
}

class pty {
public:
    pty() {
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        path = name;
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    ~pty() {
        ::close(master);
        ::close(slave);
    }
    void write_all(const std::vector<std::uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::write(master, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("write");
            done += static_cast<std::size_t>(n);
        }
    }

    int master = -1;
    int slave = -1;
    std::string path;
};

class io_runner {
public:
    io_runner() : _work(asio::make_work_guard(io)), _thread([this] { io.run(); }) {}
    ~io_runner() {
        _work.reset();
        io.stop();
        _thread.join();
    }
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> _work;
    std::thread _thread;
};

// Writes one batch per iteration and waits until `seen` has counted it.
template <class Seen>
void drive(benchmark::State& state, const pty& p, Seen seen) {
    const auto wire = batch_bytes();
    std::uint64_t target = 0;
    for (auto _ : state) {
        target += k_batch;
        p.write_all(wire);
        korva::bench::wait_until([&] { return seen() >= target; }, "the status frames of a written batch");
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(target), benchmark::Counter::kIsRate);
}

struct counting_listener final : device_client_listener, wireless_sarn_grip_protocol_listener {
    void on_stop() override {}
    void on_timeout() override {}
    void on_message_received() override {}
    void on_status_update_received(const wireless_sarn_grip_status_update_payload&) override {
        ++frames;
    }
    void on_status_update_received(const wireless_sarn_grip_v2_status_update_payload&) override {
        ++frames;
    }
    void on_status_update_received(
        const wireless_sarn_grip_extended_status_update_payload&) override {
        ++frames;
    }
    void on_status_update_received(const wireless_sarn_grip_v3_status_update_payload&) override {
        ++frames;
    }
    std::atomic<std::uint64_t> frames{0};
};

void BM_client_status_frames(benchmark::State& state) {
    korva::core::log::set_min_severity(static_cast<std::int32_t>(korva::core::log::severity::ERROR));
    pty p;
    io_runner runner;
    auto listener = std::make_shared<counting_listener>();
    {
        wireless_sarn_grip_firmware_client client(p.path, 60'000, runner.io);
        client.add_listener(std::static_pointer_cast<wireless_sarn_grip_protocol_listener>(listener));
        if (!client.start()) {
            state.SkipWithError("cannot open the pty");
            return;
        }
        drive(state, p, [&] { return listener->frames.load(); });
    }
}
BENCHMARK(BM_client_status_frames)->UseRealTime();

// The peer: the same reads, counting END bytes only.
class end_counter {
public:
    end_counter(asio::io_context& io, const std::string& path) : _port(io, path) { read(); }
    std::uint64_t ends() const { return _ends.load(); }
    // On the I/O thread: the pending read then ends as aborted.
    void close() { _port.close(); }

private:
    void read() {
        _port.async_read_some(asio::buffer(_buffer), [this](const boost::system::error_code& ec,
                                                            std::size_t n) {
            if (ec) return;
            std::uint64_t found = 0;
            for (std::size_t i = 0; i < n; ++i) found += _buffer[i] == 0xC0;
            _ends += found;
            read();
        });
    }

    asio::serial_port _port;
    std::array<std::uint8_t, 20> _buffer{};
    std::atomic<std::uint64_t> _ends{0};
};

void BM_bare_port_status_frames(benchmark::State& state) {
    pty p;
    io_runner runner;
    end_counter counter(runner.io, p.path);
    drive(state, p, [&] { return counter.ends(); });
    std::promise<void> closed;
    asio::post(runner.io, [&] {
        counter.close();
        closed.set_value();
    });
    if (closed.get_future().wait_for(korva::bench::k_wait_bound) != std::future_status::ready)
        korva::bench::wait_ran_out("the port's close on its I/O thread");
}
BENCHMARK(BM_bare_port_status_frames)->UseRealTime();

}  // namespace
