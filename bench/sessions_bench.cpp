// links: service korva_sim
// The session protocol of a started service with a simulated arm, on the 3.1
// port: lock-step round trips of one client sending a cursor-force batch,
// against a bare Beast echo of the same text in the same run (best of
// interleaved rounds); then 64 clients at most one batch per millisecond each
// for 10 s, counting replies later than the hold window (50 ms) and replies
// that never came. Allocations are counted on the service's port and
// main-loop threads only. Ends with the three ratio lines.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.hpp"
#include "devices/torvik3.hpp"
#include "service/engine/engine.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "sim/torvik3.hpp"
#include "support/allocation_counter.hpp"
#include "support/bare_beast.hpp"
#include "support/io_thread.hpp"
#include "support/service_host.hpp"
#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int k_rounds = 5;
constexpr int k_round_trips = 3000;
constexpr int k_clients = 64;
constexpr auto k_load_time = 10s;
constexpr auto k_hold_window = 50ms;

using stream = websocket::stream<beast::tcp_stream>;

std::unique_ptr<stream> open_client(asio::io_context& io, std::uint16_t port) {
    auto ws = std::make_unique<stream>(io);
    beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
    ws->handshake("127.0.0.1", "/");
    ws->text(true);
    return ws;
}

// Round trips per second of `message`; the session's first snapshot is read
// first when `greeted`.
template <class Probe>
double round_trip_rate(std::uint16_t port, const std::string& message, bool greeted,
                       Probe&& before, Probe&& after) {
    asio::io_context io;
    auto ws = open_client(io, port);
    beast::flat_buffer buffer;
    if (greeted) {
        ws->read(buffer);
        buffer.consume(buffer.size());
    }
    for (int i = 0; i < 200; ++i) {
        ws->write(asio::buffer(message));
        ws->read(buffer);
        buffer.consume(buffer.size());
    }
    before();
    const auto start = clock_type::now();
    for (int i = 0; i < k_round_trips; ++i) {
        ws->write(asio::buffer(message));
        ws->read(buffer);
        if (buffer.size() == 0) std::abort();
        buffer.consume(buffer.size());
    }
    const std::chrono::duration<double> took = clock_type::now() - start;
    after();
    ws->close(websocket::close_code::normal);
    return k_round_trips / took.count();
}

struct load_result {
    std::atomic<std::uint64_t> late{0};
    std::atomic<std::uint64_t> missing{0};
    std::atomic<std::uint64_t> replies{0};
    std::atomic<std::int64_t> worst_us{0};
    std::atomic<std::int64_t> first_late_ms{-1};
    std::atomic<std::int64_t> last_late_ms{-1};
};

// One lock-step client: a batch at most every millisecond until the end.
void load_client(std::uint16_t port, const std::string& message, clock_type::time_point end,
                 load_result& result) {
    asio::io_context io;
    std::unique_ptr<stream> ws;
    try {
        ws = open_client(io, port);
        beast::flat_buffer buffer;
        ws->read(buffer);
        buffer.consume(buffer.size());
        auto next = clock_type::now();
        while (clock_type::now() < end) {
            std::this_thread::sleep_until(next);
            const auto sent = clock_type::now();
            next = sent + 1ms;
            ws->write(asio::buffer(message));
            beast::get_lowest_layer(*ws).expires_after(5s);
            beast::error_code ec;
            ws->read(buffer, ec);
            if (ec) {
                result.missing.fetch_add(1);
                return;
            }
            buffer.consume(buffer.size());
            result.replies.fetch_add(1);
            const auto took = clock_type::now() - sent;
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
            auto worst = result.worst_us.load();
            while (us > worst && !result.worst_us.compare_exchange_weak(worst, us)) {
            }
            if (took > k_hold_window) {
                result.late.fetch_add(1);
                const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    sent - (end - k_load_time))
                                    .count();
                std::int64_t none = -1;
                result.first_late_ms.compare_exchange_strong(none, at);
                result.last_late_ms = at;
            }
        }
        beast::get_lowest_layer(*ws).expires_never();
        ws->close(websocket::close_code::normal);
    } catch (const std::exception&) {
        result.missing.fetch_add(1);
    }
}

}  // namespace

int main() {
    using namespace korva;
    core::log::g_min_level = static_cast<std::int32_t>(core::log::severity::WARNING);
    sim::torvik3 arm;
    test::io_thread io;
    service::engine engine(io.context());
    const auto ws_port = test::free_port();
    const auto settings = test::port_settings(
        test::free_port(), test::free_port(), ws_port, test::free_port(),
        ",\"devices/detection/additional_ports\":[\"" + arm.path() +
            "\"],\"devices/detection/scan_period_ms\":100");
    if (!engine.start(settings)) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    if (!test::eventually([&] { return engine.devices().torvik3_ids(true).size() == 1; }, 30s)) {
        std::fprintf(stderr, "the simulated arm did not become ready\n");
        return 1;
    }
    const auto arm_id = engine.devices().torvik3_ids(true).front();

    // Counts the allocations of the port's thread and the main loop's thread.
    auto& service = engine.sessions_v3_1()->service();
    auto open = service.on_open;
    service.on_open = [open](const auto& channel, const auto& upgrade) {
        bench::count_this_thread(true);
        open(channel, upgrade);
    };
    std::atomic<bool> loop_counted{false};
    const auto tick_id = service::main_loop::get_instance()->register_on_tick([&] {
        if (!loop_counted.exchange(true)) bench::count_this_thread(true);
    });

    const std::string batch = R"({"torvik3": [{"device_id": ")" + arm_id +
                              R"(", "commands": {"set_cursor_force": {"vector": {"x": 0.01, "y": 0, "z": 0}}}}]})";
    bench::bare_beast_server bare(bench::bare_beast_server::kind::websocket_echo);

    double ours = 0, echo = 0, allocations = 1e9;
    auto nothing = [] {};
    for (int round = 0; round < k_rounds; ++round) {
        echo = std::max(echo, round_trip_rate(bare.port(), batch, false, nothing, nothing));
        std::uint64_t before = 0, after = 0;
        std::function<void()> b = [&] { before = bench::counted_thread_allocations(); };
        std::function<void()> a = [&] { after = bench::counted_thread_allocations(); };
        ours = std::max(ours, round_trip_rate(ws_port, batch, true, b, a));
        allocations = std::min(allocations, static_cast<double>(after - before) / k_round_trips);
    }

    load_result load;
    {
        const auto end = clock_type::now() + k_load_time;
        std::vector<std::thread> clients;
        for (int i = 0; i < k_clients; ++i)
            clients.emplace_back([&] { load_client(ws_port, batch, end, load); });
        for (auto& c : clients) c.join();
    }

    service::main_loop::get_instance()->unregister_on_tick(tick_id);
    engine.stop();
    std::printf("session round trips: %.0f/s, bare websocket echo %.0f/s\n", ours, echo);
    std::printf("sessions 64x1kHz: %llu replies in %lld s, slowest %.1f ms, late from %lld to %lld ms\n",
                static_cast<unsigned long long>(load.replies.load()),
                static_cast<long long>(k_load_time.count()), load.worst_us.load() / 1000.0,
                static_cast<long long>(load.first_late_ms.load()),
                static_cast<long long>(load.last_late_ms.load()));
    std::printf("session round trips vs bare websocket echo: %.2f\n", ours / echo);
    std::printf("sessions 64x1kHz late or missing replies: %llu\n",
                static_cast<unsigned long long>(load.late.load() + load.missing.load()));
    std::printf("session allocations per round trip: %.2f\n", allocations);
    return 0;
}
