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
// 100 batches for made-up device ids.
//
// Then the force path as clients meet it, every session holding the arm so
// that each reply carries its record: from the start of a client's send to
// the simulator's receipt of the arm frame carrying that force (each command
// is told apart by its force), for one client and for 16 sessions keeping a
// 1 kHz schedule (the first holds the arm's drive lock; the others are
// refused by it), beside the same frames written straight to a pty; replies
// per second to 64 clients sending as fast as they are answered, against a
// bare Beast echo answering frames of the same sizes; and 64 clients keeping
// the 1 kHz schedule, where a send due while its reply is outstanding is
// late. A command the next one replaced before a tick sent it is missing.
// First of all, before the service starts, the session manager's tick over
// 64 sessions' held batches against applying those batches once
// (sessions_tick.cpp). Ends with the ratio lines.

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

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
#include "sessions_tick.hpp"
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

// Force frames the arm receives per second over `window`. Only the window's
// frames are copied out of the simulator's log: a copy of the whole log, by
// then hundreds of thousands of frames, held the simulator's lock long enough
// to stall the arm it plays.
double force_rate(const korva::sim::torvik3& arm, std::chrono::milliseconds window) {
    auto& device = const_cast<korva::sim::torvik3&>(arm).device();
    const auto from = device.received_count();
    const auto start = clock_type::now();
    std::this_thread::sleep_for(window);
    const std::chrono::duration<double> took = clock_type::now() - start;
    const auto to = device.received_count();
    std::vector<korva::sim::bytes> frames;
    std::vector<clock_type::time_point> at;
    device.received_since(from, frames, at);
    frames.resize(std::min(frames.size(), to - from));
    const auto forces = std::count_if(frames.begin(), frames.end(), [](const auto& f) {
        constexpr std::uint8_t k_cursor_force = 42;
        return !f.empty() && f.front() == k_cursor_force;
    });
    return static_cast<double>(forces) / took.count();
}

// The longest pause between two force frames the arm received since its
// `from`th message, and how many force frames that was.
struct force_gap {
    double longest_ms = 0;
    std::size_t frames = 0;
};
force_gap longest_force_gap(korva::sim::torvik3& arm, std::size_t from) {
    constexpr std::uint8_t k_cursor_force = 42;
    std::vector<korva::sim::bytes> frames;
    std::vector<clock_type::time_point> at;
    arm.device().received_since(from, frames, at);
    force_gap gap;
    clock_type::duration longest{};
    std::optional<clock_type::time_point> last;
    for (std::size_t i = 0; i < std::min(frames.size(), at.size()); ++i) {
        if (frames[i].empty() || frames[i].front() != k_cursor_force) continue;
        ++gap.frames;
        if (last) longest = std::max(longest, at[i] - *last);
        last = at[i];
    }
    gap.longest_ms = std::chrono::duration<double, std::milli>(longest).count();
    return gap;
}

// ---- the force path as a client meets it

// A force command's x component names it: tag * 2^-20 N is exact in a float
// and far below every limit, so the frame the arm receives says which command
// it carries.
constexpr double k_tag_unit = 1.0 / (1 << 20);
constexpr std::uint8_t k_cursor_force_header = 42;
constexpr std::uint8_t k_haptic_channels_header = 45;
constexpr auto k_probe_time = 5s;

std::atomic<std::uint32_t> g_next_tag{1};

void write_tagged_batch(std::string& out, const std::string& arm_id, std::uint32_t tag) {
    char x[32];
    const auto end = std::to_chars(x, x + sizeof x, tag * k_tag_unit).ptr;
    out.assign(R"({"torvik3": [{"device_id": ")");
    out += arm_id;
    out += R"(", "commands": {"set_cursor_force": {"vector": {"x": )";
    out.append(x, end);
    out += R"(, "y": 0, "z": 0}}}}]})";
}

float f32_at(const korva::sim::bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return std::bit_cast<float>(v);
}

// The tag a force frame carries, 0 for none.
std::uint32_t tag_of(const korva::sim::bytes& frame) {
    std::size_t at = 0;
    if (frame.size() == 13 && frame[0] == k_cursor_force_header)
        at = 1;
    else if (frame.size() >= 15 && frame[0] == k_haptic_channels_header &&
             frame[2] == k_cursor_force_header)
        at = 3;
    else
        return 0;
    const float x = f32_at(frame, at);
    const double tag = std::round(x / k_tag_unit);
    if (!(tag >= 1 && tag < 16'777'216.0) || static_cast<float>(tag * k_tag_unit) != x) return 0;
    return static_cast<std::uint32_t>(tag);
}

struct sent_command {
    std::uint32_t tag = 0;
    clock_type::time_point at;
};

// When the arm first received each tag, of its frames from where the log
// began; `update` reads only the frames that came since its last call.
class arrival_log {
public:
    explicit arrival_log(const korva::sim::torvik3& arm)
        : _device(const_cast<korva::sim::torvik3&>(arm).device()),
          _next(_device.received_count()) {}
    void update() {
        _frames.clear();
        _at.clear();
        _device.received_since(_next, _frames, _at);
        _next += _frames.size();
        for (std::size_t i = 0; i < _frames.size(); ++i)
            if (const auto tag = tag_of(_frames[i])) {
                _first.try_emplace(tag, _at[i]);
                _last = std::max(_last, tag);
            }
    }
    bool contains(std::uint32_t tag) {
        update();
        return _first.contains(tag);
    }
    // Whether a tag from `tag` on has arrived.
    bool any_from(std::uint32_t tag) {
        update();
        return _last >= tag;
    }
    const std::unordered_map<std::uint32_t, clock_type::time_point>& first() const {
        return _first;
    }

private:
    korva::sim::scripted_device& _device;
    std::size_t _next;
    std::vector<korva::sim::bytes> _frames;
    std::vector<clock_type::time_point> _at;
    std::unordered_map<std::uint32_t, clock_type::time_point> _first;
    std::uint32_t _last = 0;
};

struct delay_figures {
    double p99_us = 0;
    std::size_t commands = 0;
    std::size_t missing = 0;
};

delay_figures delays(const std::vector<sent_command>& sent,
                     const std::unordered_map<std::uint32_t, clock_type::time_point>& first) {
    delay_figures f;
    f.commands = sent.size();
    std::vector<double> us;
    us.reserve(sent.size());
    for (const auto& s : sent) {
        const auto it = first.find(s.tag);
        if (it == first.end()) {
            ++f.missing;
            continue;
        }
        us.push_back(std::chrono::duration<double, std::micro>(it->second - s.at).count());
    }
    if (!us.empty()) {
        const auto k = std::min(us.size() - 1, us.size() * 99 / 100);
        std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(k), us.end());
        f.p99_us = us[k];
    }
    return f;
}

// Replies asked for and answered by one client keeping the 1 kHz schedule: a
// send due while its reply is still outstanding is late and not sent.
struct schedule_count {
    std::atomic<std::uint64_t> asked{0};
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> failed{0};
};

// `n` clients, each on a thread of its own: all open their sessions (reading
// the first snapshot when `greeted`), then `started` runs on this thread and
// every client runs `body(c, ws, buffer)` from the moment it returns. A client
// that fails is counted in `failed`.
template <class Started, class Body>
void run_clients(std::uint16_t port, int n, bool greeted, std::atomic<std::uint64_t>& failed,
                 Started&& started, Body&& body) {
    std::atomic<int> opened{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < n; ++c)
        clients.emplace_back([&, c] {
            asio::io_context io;
            bool counted = false;
            try {
                auto ws = open_client(io, port);
                beast::flat_buffer buffer;
                if (greeted) {
                    ws->read(buffer);
                    buffer.consume(buffer.size());
                }
                counted = true;
                opened.fetch_add(1);
                while (!go) std::this_thread::sleep_for(1ms);
                body(c, *ws, buffer);
                ws->close(websocket::close_code::normal);
            } catch (const std::exception&) {
                failed.fetch_add(1);
                if (!counted) opened.fetch_add(1);
            }
        });
    if (!korva::test::eventually([&] { return opened.load() == n; }, 60s))
        std::fprintf(stderr, "sessions bench: %d of %d clients opened in 60 s\n", opened.load(), n);
    started();
    go = true;
    for (auto& t : clients) t.join();
}

// Clients that keep the 1 kHz schedule until `duration` is over. Given
// `lead_landed`, the first leads: the others begin once one of its commands
// (the only ones sent until then) reached the arm, so it holds the arm's
// drive lock and its tagged commands, kept in `probe`, are the ones the arm
// receives.
void run_scheduled_clients(std::uint16_t port, const std::string& arm_id, int n,
                           std::chrono::milliseconds duration, schedule_count& count,
                           std::vector<sent_command>& probe, arrival_log* lead_landed) {
    std::atomic<bool> lead_in{lead_landed == nullptr};
    std::atomic<std::uint32_t> lead_tag{0};
    std::atomic<clock_type::rep> start_ticks{0};
    std::thread lead_watch;
    run_clients(
        port, n, true, count.failed,
        [&] {
            start_ticks = (clock_type::now() + 20ms).time_since_epoch().count();
            if (!lead_landed) return;
            lead_watch = std::thread([&] {
                if (!korva::test::eventually(
                        [&] { return lead_tag != 0 && lead_landed->any_from(lead_tag); }, 60s))
                    std::fprintf(stderr, "sessions bench: none of the leading client's forces "
                                         "reached the arm in 60 s\n");
                lead_in = true;
            });
        },
        [&](int c, stream& ws, beast::flat_buffer& buffer) {
            std::string message;
            clock_type::time_point start{clock_type::duration{start_ticks.load()}};
            if (c != 0 && !lead_in) {
                while (!lead_in) std::this_thread::sleep_for(1ms);
                start = clock_type::now();
            }
            const auto slots = duration / 1ms;
            count.asked.fetch_add(static_cast<std::uint64_t>(slots));
            for (std::int64_t k = 0; k < slots;) {
                std::this_thread::sleep_until(start + k * 1ms);
                const auto tag = g_next_tag.fetch_add(1);
                write_tagged_batch(message, arm_id, tag);
                const auto sent = clock_type::now();
                ws.write(asio::buffer(message));
                ws.read(buffer);
                buffer.consume(buffer.size());
                count.answered.fetch_add(1);
                if (c == 0) {
                    probe.push_back({tag, sent});
                    if (k == 0) lead_tag = tag;
                }
                ++k;
                const auto now = clock_type::now();
                while (k < slots && start + k * 1ms <= now) ++k;
            }
        });
    if (lead_watch.joinable()) lead_watch.join();
}

// The same force frames written straight to a simulated arm's pty at 1 kHz,
// each one-way trip from the start of its write to the simulator's receipt.
double bare_pty_one_way_p99_us(int frames) {
    korva::sim::torvik3 arm;
    const int fd = ::open(arm.path().c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    std::atomic<bool> stop{false};
    std::thread drain([&] {  // the state replies, read so the pty never fills
        std::uint8_t sink[512];
        pollfd p{fd, POLLIN, 0};
        while (!stop)
            if (::poll(&p, 1, 50) > 0 && ::read(fd, sink, sizeof sink) <= 0) break;
    });
    std::vector<clock_type::time_point> sent;
    sent.reserve(static_cast<std::size_t>(frames));
    const auto start = clock_type::now();
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(start + i * 1ms);
        std::uint8_t frame[13] = {k_cursor_force_header};
        const auto x = std::bit_cast<std::uint32_t>(static_cast<float>((i + 1) * k_tag_unit));
        for (int b = 0; b < 4; ++b) frame[1 + b] = static_cast<std::uint8_t>(x >> (8 * b));
        sent.push_back(clock_type::now());
        if (::write(fd, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) break;
    }
    const bool all = arm.device().wait_for_received(sent.size(), 10s);
    stop = true;
    drain.join();
    ::close(fd);
    if (!all) return -1;
    const auto at = arm.device().received_at();
    std::vector<double> us;
    for (std::size_t i = 0; i < sent.size(); ++i)
        us.push_back(std::chrono::duration<double, std::micro>(at[i] - sent[i]).count());
    const auto k = std::min(us.size() - 1, us.size() * 99 / 100);
    std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(k), us.end());
    return us[k];
}

// Replies per second to `n` lock-step clients sending as fast as they are
// answered, over `duration`; the service's first snapshot is read first when
// `greeted`.
double replies_per_second(std::uint16_t port, const std::string& arm_id, int n, bool greeted,
                          std::chrono::milliseconds duration) {
    std::atomic<std::uint64_t> replies{0}, failed{0};
    std::atomic<clock_type::rep> end_ticks{0};
    clock_type::time_point start;
    run_clients(
        port, n, greeted, failed,
        [&] {
            start = clock_type::now();
            end_ticks = (start + duration).time_since_epoch().count();
        },
        [&](int, stream& ws, beast::flat_buffer& buffer) {
            std::string message;
            const clock_type::time_point end{clock_type::duration{end_ticks.load()}};
            std::uint64_t mine = 0;
            while (clock_type::now() < end) {
                write_tagged_batch(message, arm_id, g_next_tag.fetch_add(1));
                ws.write(asio::buffer(message));
                ws.read(buffer);
                buffer.consume(buffer.size());
                ++mine;
            }
            replies.fetch_add(mine);
        });
    const std::chrono::duration<double> took = clock_type::now() - start;
    return static_cast<double>(replies.load()) / took.count();
}

}  // namespace

int main() {
    using namespace korva;
    core::log::g_min_level = static_cast<std::int32_t>(core::log::severity::WARNING);
    // Before the service starts: its own engine, and the main loop held still.
    const double tick_ratio = bench::held_batch_tick_ratio(k_clients);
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

    // The force path: from the start of a client's send to the arm's receipt
    // of the frame that carries it.
    const double pty_p99 = bare_pty_one_way_p99_us(3000);
    const auto force_path = [&](int n, std::chrono::milliseconds duration, schedule_count& count) {
        arrival_log log(arm);
        std::vector<sent_command> sent;
        run_scheduled_clients(ws_port, arm_id, n, duration, count, sent, &log);
        // The last command still on its way, or else missing.
        if (!sent.empty()) test::eventually([&] { return log.contains(sent.back().tag); }, 2s);
        settle();
        log.update();
        return delays(sent, log.first());
    };
    schedule_count one_count, sixteen_count, schedule;
    const auto one = force_path(1, k_probe_time, one_count);
    const auto sixteen = force_path(16, k_probe_time, sixteen_count);
    {
        std::vector<sent_command> unused;
        run_scheduled_clients(ws_port, arm_id, k_clients, k_load_time, schedule, unused, nullptr);
        settle();
    }
    // The bare echo answers each frame with a reply as long as the session's.
    std::string reply;
    {
        asio::io_context io;
        auto ws = open_client(io, ws_port);
        beast::flat_buffer buffer;
        std::string message;
        for (int i = 0; i < 3; ++i) {
            if (i) {
                write_tagged_batch(message, arm_id, g_next_tag.fetch_add(1));
                ws->write(asio::buffer(message));
            }
            buffer.consume(buffer.size());
            ws->read(buffer);
        }
        reply = beast::buffers_to_string(buffer.data());
        ws->close(websocket::close_code::normal);
    }
    settle();
    double many_ours = 0, many_echo = 0;
    {
        bench::bare_beast_server answering(bench::bare_beast_server::kind::websocket_echo, reply);
        for (int round = 0; round < 3; ++round) {
            many_echo = std::max(many_echo,
                                 replies_per_second(answering.port(), arm_id, k_clients, false, 2s));
            many_ours =
                std::max(many_ours, replies_per_second(ws_port, arm_id, k_clients, true, 2s));
            settle();
        }
    }

    double idle_ratio = 0, storm_ms = 0;
    force_gap storm_gap;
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
            const auto storm_from = arm.device().received_count();
            driver.measure(true);
            for (auto& c : storm) {
                beast::error_code ec;
                beast::get_lowest_layer(*c).socket().close(ec);
            }
            settle();
            driver.measure(false);
            storm_ms = driver.worst_ms();
            storm_gap = longest_force_gap(arm, storm_from);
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
    std::printf("longest pause between the arm's force frames while 2000 sessions close (ms): %.1f, of %zu "
                "frames\n",
                storm_gap.longest_ms, storm_gap.frames);
    std::printf("hold slot entries after 100 foreign-id batches: %zu\n", slot_entries);
    std::printf("client force to arm frame p99, 1 lock-step client (us): %.0f, missing %zu of %zu\n",
                one.p99_us, one.missing, one.commands);
    std::printf("bare pty one-way p99 (us): %.0f\n", pty_p99);
    std::printf("client force to arm frame p99, 16 sessions at 1 kHz (us): %.0f, missing %zu of %zu\n",
                sixteen.p99_us, sixteen.missing, sixteen.commands);
    std::printf("session replies per second with the arm, 64 clients, vs bare websocket echo of the "
                "same frames: %.2f\n",
                many_echo > 0 ? many_ours / many_echo : 0.0);
    const auto asked = static_cast<double>(schedule.asked.load());
    std::printf("sessions 64x1kHz on schedule, replies per second asked vs answered: %.2f\n",
                asked > 0 ? static_cast<double>(schedule.answered.load()) / asked : 0.0);
    std::printf("main loop tick with 64 sessions' held batches vs the same batches applied once: %.2f\n",
                tick_ratio);
    return 0;
}
