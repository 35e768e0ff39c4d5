// links: service korva_sim
// The session protocol of a started service with a simulated arm, on the 3.1
// port: lock-step round trips of one client sending a cursor-force batch,
// against a bare Beast echo of the same text in the same run (best of
// interleaved rounds); then 64 clients at most one batch per millisecond each
// for 10 s, counting replies later than the hold window (50 ms) and replies
// that never came. Allocations are counted on the service's port and
// main-loop threads only. Then, with one lock-step client driving the arm on
// the 3.0 port: the arm's force frames per second with 1000 idle sessions on
// the 3.1 port against none, the driver's worst round trip while 2000
// sessions there close at once, and what a session's hold slot keeps after
// 100 batches for made-up device ids. Ends with the ratio lines.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.hpp"
#include "devices/torvik3.hpp"
#include "service/engine/engine.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/commands_processor.hpp"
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

// Connections that only connect, read their first snapshot and stay.
std::vector<std::unique_ptr<stream>> open_idle(asio::io_context& io, std::uint16_t port, int n) {
    std::vector<std::unique_ptr<stream>> idle;
    idle.reserve(static_cast<std::size_t>(n));
    beast::flat_buffer buffer;
    for (int i = 0; i < n; ++i) {
        idle.push_back(open_client(io, port));
        idle.back()->read(buffer);
        buffer.consume(buffer.size());
    }
    return idle;
}

// One client driving the arm in lock step until stopped, keeping its worst
// round trip while `measuring` is set.
class lock_step_driver {
public:
    lock_step_driver(std::uint16_t port, std::string message)
        : _message(std::move(message)), _ws(open_client(_io, port)) {
        beast::flat_buffer buffer;
        _ws->read(buffer);
        _thread = std::thread([this] { run(); });
    }
    ~lock_step_driver() {
        _stop = true;
        _thread.join();
        beast::error_code ec;
        _ws->close(websocket::close_code::normal, ec);
    }
    void measure(bool on) {
        if (on) _worst_us = 0;
        _measuring = on;
    }
    double worst_ms() const { return _worst_us.load() / 1000.0; }

private:
    void run() {
        beast::flat_buffer buffer;
        while (!_stop) {
            const bool counted = _measuring;
            const auto sent = clock_type::now();
            _ws->write(asio::buffer(_message));
            _ws->read(buffer);
            buffer.consume(buffer.size());
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                clock_type::now() - sent)
                                .count();
            if (counted && us > _worst_us) _worst_us = us;
        }
    }

    std::string _message;
    asio::io_context _io;
    std::unique_ptr<stream> _ws;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _measuring{false};
    std::atomic<std::int64_t> _worst_us{0};
    std::thread _thread;
};

// Force frames the arm receives per second over `window`.
double force_rate(const korva::sim::torvik3& arm, std::chrono::milliseconds window) {
    constexpr std::uint8_t k_cursor_force = 42;
    const auto before = arm.received(k_cursor_force);
    const auto start = clock_type::now();
    std::this_thread::sleep_for(window);
    const std::chrono::duration<double> took = clock_type::now() - start;
    return static_cast<double>(arm.received(k_cursor_force) - before) / took.count();
}

}  // namespace

int main() {
    using namespace korva;
    core::log::g_min_level = static_cast<std::int32_t>(core::log::severity::WARNING);
    sim::torvik3 arm;
    test::io_thread io;
    service::engine engine(io.context());
    const auto ws_port = test::free_port();
    const auto legacy_port = test::free_port();
    const auto settings = test::port_settings(
        test::free_port(), legacy_port, ws_port, test::free_port(),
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

    auto& v31 = *engine.sessions_v3_1();
    const auto settle = [&] {
        test::eventually([&] { return v31.get_sessions().empty(); }, 60s);
        std::this_thread::sleep_for(300ms);  // past every grace period
    };
    settle();
    double idle_ratio = 0, storm_ms = 0;
    std::size_t slot_entries = 0;
    {
        lock_step_driver driver(legacy_port, R"({"torvik3": {")" + arm_id +
                                                 R"(": [{"command": "set_cursor_force", "values": {"x": 0.01, "y": 0, "z": 0}}]}})");
        std::this_thread::sleep_for(500ms);
        const double alone = force_rate(arm, 3s);
        {
            asio::io_context io;
            auto idle = open_idle(io, ws_port, 1000);
            std::this_thread::sleep_for(500ms);
            idle_ratio = force_rate(arm, 3s) / alone;
        }
        settle();

        {
            asio::io_context io;
            auto storm = open_idle(io, ws_port, 2000);
            std::this_thread::sleep_for(500ms);
            driver.measure(true);
            for (auto& c : storm) {
                beast::error_code ec;
                beast::get_lowest_layer(*c).socket().close(ec);
            }
            settle();
            driver.measure(false);
            storm_ms = driver.worst_ms();
        }

        asio::io_context io;
        auto flooder = open_client(io, ws_port);
        beast::flat_buffer buffer;
        flooder->read(buffer);
        buffer.consume(buffer.size());
        const auto sessions = v31.get_sessions();
        const auto flooded = sessions.empty() ? 0u : sessions.rbegin()->first;
        for (int b = 0; b < 100; ++b) {
            std::string flood = R"({"torvik3": [)";
            for (int i = 0; i < 4000; ++i)
                flood += (i ? "," : "") + std::string(R"({"device_id": "F)") +
                         std::to_string(b * 4000 + i) +
                         R"(", "commands": {"set_cursor_force": {"vector": {"x": 1, "y": 0, "z": 0}}}})";
            flood += "]}";
            flooder->write(asio::buffer(flood));
            flooder->read(buffer);
            buffer.consume(buffer.size());
        }
        if (const auto held = v31.get_command_buffer(flooded)) {
            std::lock_guard lock(held->mutex);
            slot_entries = service::command_processor::held_entries(held->slot.commands);
        }
        flooder->close(websocket::close_code::normal);
    }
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
    std::printf("arm force rate with 1000 idle sessions vs none: %.2f\n", idle_ratio);
    std::printf("reply delay while 2000 sessions close (ms): %.1f\n", storm_ms);
    std::printf("hold slot entries after 100 foreign-id batches: %zu\n", slot_entries);
    return 0;
}
