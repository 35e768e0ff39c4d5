// The hub's typed event reads against nlohmann::json parses of the same
// frames, asset lookups against bare Brotli decodes of the same streams, and
// the allocations of a lookup that misses, the cursor-force message against
// fmt::format_to writing the same text, and GET /version through the
// service host's proxy against a bare Beast client, both on the same service
// (the host program over the built library), one connection per request; and
// frames of the events channel through the hub's whole events client against
// a bare Beast reader that only parses them, from the same loopback sender;
// an image uploaded over SMP to the simulated boot loader on a pty
// against raw exchanges of lines of the same sizes on a pty of the same kind;
// the demos' snapshot readers against nlohmann::json's parse and lookups of
// the same values, and the allocations of the gel's frame handling; and the grip stream's frame reader against an nlohmann::json parse of the
// same snapshot that takes the same readings from the document; a keystroke
// typed with a connection of its own against a bare XTest client doing the
// same, and the writes of one mount-ramp ease against a bare client posting
// the gain every 50 ms for as long.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <atomic>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <brotli/decode.h>
#include <fmt/format.h>
#include "framework/ordered_json.hpp"

#include "demos/demo_link.hpp"
#include "demos/device_frame.hpp"
#include "demos/cube_runner.hpp"
#include "demos/cube_sim.hpp"
#include "demos/gamepad_map.hpp"
#include "demos/gel_runner.hpp"
#include "main/assets.hpp"
#include "pie/context.hpp"
#include "serial_port/serial_port.hpp"
#include "sim/smp_boot_loader.hpp"
#include "smp_client/image.hpp"
#include "smp_client/transfer.hpp"
#include "service/activity.hpp"
#include "service/cursor_force.hpp"
#include "service/service_events.hpp"
#include "service/service_json.hpp"
#include "service/service_management.hpp"
#include "sim/torvik3.hpp"
#include "support/http_client.hpp"
#include "support/bench_app.hpp"
#include "support/service_host.hpp"
#include "support/ws_client.hpp"
#include "support/allocation_counter.hpp"
#include "support/bounded_wait.hpp"
#include "triggers/grip_frame.hpp"
#include "triggers/grip_stream.hpp"
#include "views/views_pie.hpp"
#include "framework/global_shortcut.hpp"
#include "support/xvfb.hpp"
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include "sim/wireless_sarn_grip.hpp"
#include "actions/keystroke.hpp"
#include "features/clutch_arm.hpp"
#include "features/mount_ramp.hpp"
#include "support/log_file.hpp"
#include "support/ws_client.hpp"

namespace {

namespace sj = device_manager::service_json;
using device_manager::assets::AssetTable;

const std::vector<std::string> frames = {
    R"({"name":"device-state-changed","category":"device","level":"notice","data":{"device_family":"torvik","device_id":"1234","state_channel":"fsm_state","current_state":"idle","previous_state":"home","b0":64,"b1":72},"message":"Device idle"})",
    R"({"name":"device-safety-triggered","category":"device","level":"warning","data":{"device_family":"torvik","device_id":"1234","safety_channel":"power_supply","current_tier":"warning","previous_tier":"none","b0":112,"b1":0},"message":"Power supply"})",
    R"({"name":"device-battery-low","category":"device","level":"warning","data":{"device_family":"sarn_grip","device_id":"5678","percentage":0.15,"voltage":3.55,"threshold":20}})",
    R"({"name":"session-started","category":"session","level":"info","data":{"session_id":"17","profile":"co.korva.hub::hid"}})",
    R"({"name":"device-connected","category":"device","level":"info","data":{"device_family":"torvik","device_id":"1234"}})",
    R"({"name":"system-rate-report","category":"system","level":"info","data":{"tick_hz":31998.5,"dropped":0,"in_flight":3,"sessions":[{"id":"17","rate":1000.0}]},"message":""})",
};

void hub_event_read(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& f : frames) {
            auto e = sj::read_event(f);
            benchmark::DoNotOptimize(e);
        }
}
BENCHMARK(hub_event_read);

void nlohmann_parse(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& f : frames) {
            auto v = nlohmann::json::parse(f);
            benchmark::DoNotOptimize(v);
        }
}
BENCHMARK(nlohmann_parse);

// A 3.1 snapshot of two arms and two wireless grips, as the grip stream gets it.
const std::string grip_snapshot =
    R"({"session_id":"42","timestamp":1718000000.125,"torvik3":[)"
    R"({"device_id":"04A1","state":{"transform":{"position":{"x":0.01,"y":-0.11,"z":0.19},)"
    R"("rotation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0}},"buttons":{"a":false,"b":false},"fsm_state":"idle"},)"
    R"("config":{"handedness":"right","gravity_compensation":{"enabled":true}}},)"
    R"({"device_id":"04A2","state":{"transform":{"position":{"x":-0.02,"y":-0.09,"z":0.21},)"
    R"("rotation":{"w":0.7071,"x":0.0,"y":0.7071,"z":0.0}},"buttons":{"a":true,"b":false},"fsm_state":"ready"},)"
    R"("config":{"handedness":"left","gravity_compensation":{"enabled":false}}}],)"
    R"("wireless_sarn_grip":[)"
    R"({"device_id":"0C01","state":{"buttons":{"a":false,"b":true,"c":false},"battery":0.82,)"
    R"("orientation":{"w":0.99,"x":0.01,"y":0.1,"z":0.0}},"config":{"type":"stylus","legacy_mode":true}},)"
    R"({"device_id":"0C02","state":{"buttons":{"a":true,"b":false,"c":true},"battery":0.4,)"
    R"("orientation":{"w":0.98,"x":0.0,"y":0.2,"z":0.0}},"config":{"type":"tamo","legacy_mode":true}}],)"
    R"("custom_sarn_grip":[]})";

std::vector<device_manager::triggers::GripReading> nlohmann_readings(const std::string& text) {
    std::vector<device_manager::triggers::GripReading> out;
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return out;
    const auto button = [](const nlohmann::json& buttons, const char* k) {
        const auto it = buttons.find(k);
        return it != buttons.end() && it->is_boolean() && it->get<bool>();
    };
    for (const char* list : {"wireless_sarn_grip", "custom_sarn_grip"}) {
        const auto grips = doc.find(list);
        if (grips == doc.end() || !grips->is_array()) continue;
        for (const auto& g : *grips) {
            if (!g.is_object()) continue;
            const auto id = g.find("device_id");
            if (id == g.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
            static const nlohmann::json none = nlohmann::json::object();
            const nlohmann::json* buttons = &none;
            if (const auto st = g.find("state"); st != g.end() && st->is_object())
                if (const auto b = st->find("buttons"); b != st->end() && b->is_object()) buttons = &*b;
            out.push_back({id->get<std::string>(), {button(*buttons, "a"), button(*buttons, "b"), button(*buttons, "c")}});
        }
    }
    return out;
}

bool grip_readings_agree() {
    const auto ours = device_manager::triggers::parse_frame(grip_snapshot);
    if (ours && ours->size() == 2 && *ours == nlohmann_readings(grip_snapshot)) return true;
    std::fprintf(stderr, "the grip frame readers disagree\n");
    return false;
}

void grip_frame_read(benchmark::State& state) {
    for (auto _ : state) {
        auto r = device_manager::triggers::parse_frame(grip_snapshot);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(grip_frame_read);

void nlohmann_grip_parse(benchmark::State& state) {
    for (auto _ : state) {
        auto r = nlohmann_readings(grip_snapshot);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(nlohmann_grip_parse);

const AssetTable& table() {
    static const AssetTable t = device_manager::assets::embedded_table();
    return t;
}

void asset_lookup(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& e : table().entries()) {
            auto bytes = table().lookup(e.key);
            benchmark::DoNotOptimize(bytes);
        }
}
BENCHMARK(asset_lookup);

// The same streams decoded straight into a buffer of their known plain size.
void bare_brotli_decode(benchmark::State& state) {
    std::vector<std::size_t> sizes;
    for (const auto& e : table().entries()) sizes.push_back(table().lookup(e.key)->size());
    for (auto _ : state) {
        std::size_t i = 0;
        for (const auto& e : table().entries()) {
            std::string out(sizes[i++], '\0');
            std::size_t n = out.size();
            BrotliDecoderDecompress(e.size, e.data, &n, reinterpret_cast<uint8_t*>(out.data()));
            benchmark::DoNotOptimize(out);
        }
    }
}
BENCHMARK(bare_brotli_decode);

// The allocations `body` makes on this thread: the rigs of earlier benchmarks
// (service hosts and their log readers, runtimes) go on allocating on theirs.
template <class Body>
double thread_allocations(Body&& body) {
    korva::bench::count_this_thread(true);
    const auto before = korva::bench::counted_thread_allocations();
    body();
    const auto made = korva::bench::counted_thread_allocations() - before;
    korva::bench::count_this_thread(false);
    return static_cast<double>(made);
}

double miss_allocations() {
    constexpr int n = 10000;
    return thread_allocations([] {
               for (int i = 0; i < n; ++i) {
                   auto r = table().lookup("/assets/missing.js");
                   benchmark::DoNotOptimize(r);
               }
           }) /
           n;
}

// ---- the cursor-force message against fmt::format_to ------------------------

using device_manager::service::commands::WireFormat;

struct Force {
    double x, y, z;
};
const Force forces[] = {{0.5, -1, 0}, {-1.25, 0.003, 2.5}, {0.1234567, -0.7654321, 1e-7}, {3, -3, 0.25}};
constexpr std::size_t message_room = 160;

void fmt_cursor_force(std::string& out, std::string_view id, const Force& f) {
    fmt::format_to(std::back_inserter(out),
                   R"({{"torvik3":[{{"device_id":"{}","commands":{{"set_cursor_force":{{"vector":{{"x":{:.6f},"y":{:.6f},"z":{:.6f}}}}}}}}}]}})",
                   id, f.x, f.y, f.z);
}

void cursor_force_message(benchmark::State& state) {
    std::string out;
    out.reserve(message_room);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& f = forces[i++ % std::size(forces)];
        out.clear();
        WireFormat::vector().write_cursor_force(out, "1a2b", f.x, f.y, f.z);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(cursor_force_message);

void fmt_format_to(benchmark::State& state) {
    std::string out;
    out.reserve(message_room);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& f = forces[i++ % std::size(forces)];
        out.clear();
        fmt_cursor_force(out, "1a2b", f);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(fmt_format_to);

// Both write the same text (checked before timing).
bool cursor_force_texts_agree() {
    for (const auto& f : forces) {
        std::string ours, peer;
        WireFormat::vector().write_cursor_force(ours, "1a2b", f.x, f.y, f.z);
        fmt_cursor_force(peer, "1a2b", f);
        if (ours != peer) {
            std::fprintf(stderr, "cursor force texts differ:\n%s\n%s\n", ours.c_str(), peer.c_str());
            return false;
        }
    }
    return true;
}

double cursor_force_allocations() {
    constexpr int n = 10000;
    std::string out;
    out.reserve(message_room);
    return thread_allocations([&] {
        for (int i = 0; i < n; ++i) {
            const auto& f = forces[i % std::size(forces)];
            out.clear();
            WireFormat::vector().write_cursor_force(out, "1a2b", f.x, f.y, f.z);
            benchmark::DoNotOptimize(out.data());
        }
    });
}

// ---- the demos' snapshot readers and the gel frame -------------------------------

// A 3.1 snapshot of a session with one arm and a wireless grip, as the service writes it.
const std::string demo_snapshot =
    R"({"session_id":12,"session":{"profile":{"name":"co.korva.hub::demo-gel"},"rate":998.7},)"
    R"("torvik3":[{"device_id":"04A1","type":"torvik3","handedness":"right","state":"ready",)"
    R"("cursor_position":{"x":0.01234,"y":-0.00421,"z":0.03318},"cursor_velocity":{"x":0.0012,"y":0.0,"z":-0.0031},)"
    R"("buttons":{"a":false,"b":false},"temperature":31.5,"force":{"x":0.1,"y":0.0,"z":-0.2}}],)"
    R"("wireless_sarn_grip":[{"device_id":"514","state":{"buttons":{"a":true,"b":false,"c":false},)"
    R"("orientation":{"x":0.0121,"y":-0.7011,"z":0.0043,"w":0.7129},"battery":0.82}}]})";

void demo_frame_read(benchmark::State& state) {
    const device_manager::demos::device_frame::CursorReader cursor("04A1");
    for (auto _ : state) {
        auto c = cursor(demo_snapshot);
        auto g = device_manager::demos::device_frame::fast_parse_grip(demo_snapshot);
        benchmark::DoNotOptimize(c);
        benchmark::DoNotOptimize(g);
    }
}
BENCHMARK(demo_frame_read);

void demo_frame_nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        const auto j = nlohmann::json::parse(demo_snapshot);
        double v[7] = {};
        bool b[3] = {};
        for (const auto& arm : j.at("torvik3"))
            if (arm.at("device_id") == "04A1") {
                const auto& c = arm.at("cursor_position");
                v[0] = c.at("x").get<double>();
                v[1] = c.at("y").get<double>();
                v[2] = c.at("z").get<double>();
            }
        const auto& grip = j.at("wireless_sarn_grip").at(0).at("state");
        const auto& o = grip.at("orientation");
        v[3] = o.at("x").get<double>();
        v[4] = o.at("y").get<double>();
        v[5] = o.at("z").get<double>();
        v[6] = o.at("w").get<double>();
        const auto& buttons = grip.at("buttons");
        b[0] = buttons.at("a").get<bool>();
        b[1] = buttons.at("b").get<bool>();
        b[2] = buttons.at("c").get<bool>();
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(demo_frame_nlohmann);

// ---- proxy against a direct client ---------------------------------------------

namespace fw = device_manager::framework;
namespace mg = device_manager::service::service_management;

using korva::bench::BenchApp;

// One service (the host program over the library) for the whole run, and a
// manager pointing at it.
struct ProxyRig {
    ProxyRig() : host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {}) {
        port = host.ports.http;
        if (!host.wait_for("server running @ 127.0.0.1:" + std::to_string(port), 1, std::chrono::seconds(60)))
            throw std::runtime_error("the service did not start");
        manager = std::make_shared<mg::LockedManager>(app, device_manager::service::service_manager::default_options());
        manager->manager.config.http_port = port;
    }
    BenchApp app;
    korva::test::service_host host;
    std::uint16_t port = 0;
    std::shared_ptr<mg::LockedManager> manager;
};

ProxyRig& proxy_rig() {
    static ProxyRig rig;
    return rig;
}

// The cursor read, the contact pass, the force written into the reused
// buffer and the step: the frames of one pressed stroke through the sheet.
double gel_frame_allocations() {
    namespace gr = device_manager::demos::gel_runner;
    BenchApp app(1);
    device_manager::demos::ParamSender<gr::GelParams> params(gr::GelParams{});
    gr::GelHandler handler(app, params.receiver(), device_manager::demos::demo_link::Clock::steady());
    handler.on_open();
    handler.on_first_frame(false, false);
    const device_manager::demos::device_frame::CursorReader cursor("04A1");
    const auto wire = WireFormat::vector();
    std::string answer;
    answer.reserve(256);
    constexpr int n = 10000;
    bool read = true;
    const auto made = thread_allocations([&] {
        for (int i = 0; i < n; ++i) {
            auto c = cursor(demo_snapshot);
            if (!(read = c.has_value())) return;
            c->y = 0.005 * (i % 20) / 20.0 - 0.0025;
            handler.on_pass();
            answer.clear();
            device_manager::demos::demo_link::Handler::Frame frame{demo_snapshot, *c, wire, "04A1", answer};
            handler.answer(frame);
            handler.advance();
            benchmark::DoNotOptimize(answer.data());
        }
    });
    return read ? made : -1;
}

// One contact, one step, one pad mapping and one force written into the
// reserved buffer, per frame of a stroke across the cube's joints.
double cube_gamepad_frame_allocations() {
    namespace cs = device_manager::demos::cube_sim;
    namespace gm = device_manager::demos::gamepad_map;
    cs::CubeParams cube{100, 0.02, 0.4, false, {0.55, 0, 0}, 0.5, 2, 0.01, 0};
    cs::CubeSim sim;
    (void)cs::NORMAL_MAP.get();  // decoded once, before counting
    gm::GamepadParams pad;
    pad.left_stick_x = {gm::AxisSource::CursorX, false};
    pad.right_trigger = {gm::AxisSource::GripRoll, false};
    pad.cursor_range = 0.05;
    pad.grip_range_deg = 45;
    const auto wire = WireFormat::vector();
    std::string answer;
    answer.reserve(160);
    constexpr int n = 10000;
    return thread_allocations([&] {
        for (int i = 0; i < n; ++i) {
            const device_manager::demos::Vec3 cursor{0.41, -0.2 + 0.4 * (i % 400) / 400.0, 0.1};
            const auto c = cs::collide(sim, cursor, cube, cs::CURSOR_RADIUS);
            cs::step(sim, cursor, c.force, cube, 0.001);
            gm::GamepadInputs in;
            in.cursor = cursor;
            const auto state = gm::map_inputs(in, pad);
            answer.clear();
            wire.write_cursor_force(answer, "04A1", c.force.x + state.lx, c.force.y, c.force.z);
            benchmark::DoNotOptimize(answer.data());
        }
    });
}

constexpr int requests_per_iteration = 20;

void hub_proxy_version(benchmark::State& state) {
    auto& rig = proxy_rig();
    for (auto _ : state) {
        std::promise<int> done;
        auto f = done.get_future();
        boost::asio::co_spawn(rig.app.runtime().io(),
                              [](std::shared_ptr<mg::LockedManager> m, std::promise<int>& done) -> fw::Task<void> {
                                  int ok = 0;
                                  for (int i = 0; i < requests_per_iteration; ++i) {
                                      auto r = co_await mg::service_call(m, "GET", "version", std::nullopt);
                                      ok += r && r->status == 200;
                                  }
                                  done.set_value(ok);
                              }(rig.manager, done),
                              boost::asio::detached);
        if (f.wait_for(korva::bench::k_wait_bound) != std::future_status::ready)
            korva::bench::wait_ran_out("the proxied version replies");
        if (f.get() != requests_per_iteration) state.SkipWithError("a proxied request failed");
    }
}
BENCHMARK(hub_proxy_version)->UseRealTime();


void direct_beast_version(benchmark::State& state) {
    namespace http = boost::beast::http;
    auto& rig = proxy_rig();
    boost::asio::io_context io;
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), rig.port);
    for (auto _ : state) {
        for (int i = 0; i < requests_per_iteration; ++i) {
            boost::beast::tcp_stream stream(io);
            stream.connect(ep);
            http::request<http::empty_body> req{http::verb::get, "/3.1/version?preview=true", 11};
            req.set(http::field::host, "127.0.0.1:" + std::to_string(rig.port));
            req.set(http::field::connection, "close");
            http::write(stream, req);
            boost::beast::flat_buffer buffer;
            http::response<http::string_body> res;
            http::read(stream, buffer, res);
            if (res.result_int() != 200) state.SkipWithError("a direct request failed");
            boost::beast::error_code ec;
            stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        }
    }
}
BENCHMARK(direct_beast_version)->UseRealTime();

// ---- events client against a bare reader ----------------------------------------

constexpr int frames_per_connection = 5000;

// Sends the same frames to every connection, then closes it.
class FrameSender {
public:
    FrameSender() : _acceptor(_io, {boost::asio::ip::address_v4::loopback(), 0}) {
        for (int i = 0; i < frames_per_connection; ++i)
            _frames.push_back(
                i % 2 ? R"({"name":"session-command-dropped","category":"session","level":"warning","message":"dropped","data":{"session_id":")" +
                            std::to_string(i) + R"(","command":"set_force","drop_count":1}})"
                      : R"({"name":"device-sleep","category":"device","level":"info","data":{"device_family":"torvik","device_id":"0A3F"}})");
        _thread = std::thread([this] {
            for (;;) {
                boost::asio::ip::tcp::socket socket(_io);
                boost::system::error_code ec;
                _acceptor.accept(socket, ec);
                if (ec || _stopping) return;
                boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
                ws.accept(ec);
                if (ec) continue;
                ws.text(true);
                for (const auto& f : _frames)
                    if (ws.write(boost::asio::buffer(f), ec); ec) break;
                ws.close(boost::beast::websocket::close_code::normal, ec);
            }
        });
    }
    ~FrameSender() {
        _stopping = true;
        boost::asio::ip::tcp::socket poke(_io);
        boost::system::error_code ec;
        poke.connect(_acceptor.local_endpoint(), ec);
        _thread.join();
    }
    std::uint16_t port() const { return _acceptor.local_endpoint().port(); }

private:
    boost::asio::io_context _io;
    boost::asio::ip::tcp::acceptor _acceptor;
    std::vector<std::string> _frames;
    std::atomic<bool> _stopping{false};
    std::thread _thread;
};

FrameSender& sender() {
    static FrameSender s;
    return s;
}

namespace se = device_manager::service::service_events;

// The connection's start-up steps ask a service that is not there: skipped,
// so that only the frames are measured.
class QuietReactions final : public se::Reactions {
public:
    using Reactions::Reactions;
    fw::Task<device_manager::Expected<sj::UnifiedDeviceList>> device_list() override {
        co_return device_manager::Expected<sj::UnifiedDeviceList>::failure("none");
    }
    fw::Task<std::vector<std::string>> arm_ids() override { co_return std::vector<std::string>{}; }
    fw::Task<void> apply_global_safety_baseline() override { co_return; }
    void forget_cards_awaiting_recovery() override {}
};

void hub_events_dispatch(benchmark::State& state) {
    // One runtime thread, as the bare reader has one.
    static BenchApp app(1);
    static const bool managed = [] {
        app.state().manage(std::make_shared<device_manager::service::activity_queue::ActivityQueue>());
        return true;
    }();
    benchmark::DoNotOptimize(managed);
    for (auto _ : state) {
        const auto before = app.emitted.load();
        auto stop = std::make_shared<fw::OneShot>();
        se::SocketOptions o;
        o.port = sender().port();
        o.reactions = [](fw::AppHandle& a) -> std::shared_ptr<se::Reactions> { return std::make_shared<QuietReactions>(a); };
        se::ServiceEventsSocket socket(app, stop, std::move(o));
        std::promise<bool> done;
        auto f = done.get_future();
        boost::asio::co_spawn(app.runtime().io(),
                              [](se::ServiceEventsSocket& s, std::promise<bool>& done) -> fw::Task<void> {
                                  auto connecting = s.connect();
                                  const auto r = co_await std::move(connecting);
                                  done.set_value(static_cast<bool>(r));
                              }(socket, done),
                              boost::asio::detached);
        if (f.wait_for(korva::bench::k_wait_bound) != std::future_status::ready)
            korva::bench::wait_ran_out("the events client's connection");
        if (!f.get()) state.SkipWithError("the events client did not connect");
        stop->fire();
        // Each frame: "service-event", and the sleep's re-emit.
        if (app.emitted.load() - before != frames_per_connection * 3 / 2) state.SkipWithError("frames were lost");
    }
    state.SetItemsProcessed(state.iterations() * frames_per_connection);
}
BENCHMARK(hub_events_dispatch)->UseRealTime();

void bare_events_reader(benchmark::State& state) {
    boost::asio::io_context io;
    std::size_t parsed = 0;
    for (auto _ : state) {
        boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
        ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), sender().port()});
        ws.handshake("127.0.0.1:" + std::to_string(sender().port()), "/?preview=true");
        boost::beast::flat_buffer buffer;
        for (;;) {
            boost::beast::error_code ec;
            buffer.clear();
            ws.read(buffer, ec);
            if (ec) break;
            const auto j = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
            parsed += j.is_object();
        }
    }
    if (parsed != static_cast<std::size_t>(state.iterations()) * frames_per_connection) state.SkipWithError("frames were lost");
    state.SetItemsProcessed(state.iterations() * frames_per_connection);
}
BENCHMARK(bare_events_reader)->UseRealTime();

// ---- SMP upload against raw line exchanges ------------------------------------

constexpr std::size_t smp_image_size = 4096;

// The image in a private file, and the lines its upload writes and reads.
struct SmpImage {
    SmpImage() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korva-bench-smp-XXXXXX").string();
        const int fd = ::mkstemp(tmpl.data());
        path = tmpl;
        std::vector<std::uint8_t> bytes(smp_image_size);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
        ::close(fd);
        // Each request as the upload encodes it; each reply a line of the
        // length the boot loader's {"rc": 0, "off": N} takes.
        for (std::size_t off = 0; off < bytes.size(); off += 128) {
            smp_client::ImageUploadReq req;
            req.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(off), bytes.begin() + static_cast<std::ptrdiff_t>(off + 128));
            req.off = static_cast<std::uint32_t>(off);
            if (off == 0) {
                req.len = static_cast<std::uint32_t>(bytes.size());
                req.data_sha = std::vector<std::uint8_t>(32);
            }
            requests.push_back(
                smp_client::encode_request(128, smp_client::NmpOp::Write, smp_client::NmpGroup::Image, 1, smp_client::encode(req), 0)
                    .bytes);
            // Raw: the same line lengths, and a last line the device can tell.
            auto& r = requests.back();
            r[r.size() - 2] = '!';
        }
    }
    ~SmpImage() { ::unlink(path.c_str()); }
    std::string path;
    std::vector<std::vector<std::uint8_t>> requests;
};

SmpImage& smp_image() {
    static SmpImage image;
    return image;
}

void smp_upload(benchmark::State& state) {
    static korva::sim::smp_boot_loader device;
    static auto transport = [] {
        smp_client::TransportSettings s;
        s.port_name = device.path();
        s.open_timeout_s = 30;
        auto t = smp_client::SerialTransport::open(s);
        if (!t) std::abort();
        return std::move(t).value();
    }();
    const std::string& path = smp_image().path;
    for (auto _ : state) {
        auto r = smp_client::image::upload_image(*transport, path, 0, 5, 30000);
        if (!r) {
            state.SkipWithError(r.error().text().c_str());
            return;
        }
    }
    if (device.image().size() != smp_image_size) state.SkipWithError("the image did not arrive whole");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(smp_image_size));
}
BENCHMARK(smp_upload)->UseRealTime();

void raw_line_exchange(benchmark::State& state) {
    const auto reply_line = [] {
        korva::sim::bytes line{0x06, 0x09};
        line.insert(line.end(), 32, 'A');
        line.push_back('\n');
        return line;
    }();
    static korva::sim::scripted_device device(
        [](std::span<const std::uint8_t> in) -> std::size_t {
            for (std::size_t i = 1; i < in.size(); ++i)
                if (in[i] == '\n' && in[i - 1] == '!') return i + 1;
            return 0;
        },
        [reply_line](std::span<const std::uint8_t>) { return korva::sim::response{korva::sim::after({}, reply_line)}; });
    static auto port = [] {
        auto p = serial_port::open({device.path(), 1000000, std::chrono::seconds(30)});
        if (!p) std::abort();
        return std::move(p).value();
    }();
    const auto& requests = smp_image().requests;
    for (auto _ : state) {
        for (const auto& request : requests) {
            if (!port->write_all(request)) {
                state.SkipWithError("write failed");
                return;
            }
            for (std::uint8_t b = 0; b != '\n';)
                if (!port->read_exact(std::span(&b, 1))) {
                    state.SkipWithError("read failed");
                    return;
                }
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(smp_image_size));
}
BENCHMARK(raw_line_exchange)->UseRealTime();
// ---- the gel runner against a zero-force client on a real session ---------------

// The service (its host program over the built library) with a simulated arm.
struct DemoSessionRig {
    DemoSessionRig() : host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}) {
        if (!host.wait_for("server running @ 127.0.0.1:" + std::to_string(host.ports.http), 1, std::chrono::seconds(60)))
            throw std::runtime_error("the service did not start");
        korva::test::http_client http(host.ports.http);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (http.get("/3.1/devices").body.find("\"device_id\":\"0A3F\"") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the arm did not come up");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        url = "ws://127.0.0.1:" + std::to_string(host.ports.ws);
    }
    korva::sim::torvik3 arm;
    korva::test::service_host host;
    std::string url;
    BenchApp app{2};
};

DemoSessionRig& demo_session_rig() {
    static DemoSessionRig rig;
    return rig;
}

namespace demos = device_manager::demos;
namespace session_socket = device_manager::service::session_socket;

// The gel's own handling, counting the frames it answers.
class CountedGel final : public demos::demo_link::Handler {
public:
    CountedGel(fw::AppHandle& app, demos::ParamReceiver<demos::gel_runner::GelParams> params, std::atomic<std::uint64_t>& n)
        : _gel(app, std::move(params), demos::demo_link::Clock::steady()), _n(n) {}
    void on_open() override { _gel.on_open(); }
    void on_first_frame(bool pellan, bool left) override { _gel.on_first_frame(pellan, left); }
    void on_pass() override { _gel.on_pass(); }
    void on_frame(Frame& f) override {
        _gel.on_frame(f);
        _n.fetch_add(1, std::memory_order_relaxed);
    }
    void on_sent() override { _gel.on_sent(); }

private:
    demos::gel_runner::GelHandler _gel;
    std::atomic<std::uint64_t>& _n;
};

demos::demo_link::Services bench_services(DemoSessionRig& rig) {
    demos::demo_link::Services services;
    services.ws_url = [url = rig.url]() -> fw::Task<std::string> { co_return url; };
    services.service_version = []() -> fw::Task<std::string> { co_return std::string("3.6.0"); };
    services.force_sessions = []() -> fw::Task<std::vector<std::string>> { co_return std::vector<std::string>{}; };
    services.resume_pointing_device = []() -> fw::Task<void> { co_return; };
    services.clock = demos::demo_link::Clock::steady();
    return services;
}

fw::Task<void> gel_session(DemoSessionRig& rig, demos::StopReceiver stop, std::atomic<std::uint64_t>& n) {
    demos::ParamSender<demos::gel_runner::GelParams> params(demos::gel_runner::GelParams{});
    CountedGel handler(rig.app, params.receiver(), n);
    demos::demo_link::Spec spec{"gel", demos::device_frame::session_configure_json("co.korva.hub::demo-gel")};
    auto running =
        demos::demo_link::run(std::move(spec), "0A3F", std::nullopt, std::move(stop), handler, bench_services(rig));
    co_await std::move(running);
}

// The cube's own handling, its cursor pressed into a face and sliding
// across the joints under friction, counting the frames it answers.
class CountedCube final : public demos::demo_link::Handler {
public:
    CountedCube(fw::AppHandle& app, demos::ParamReceiver<demos::cube_sim::CubeParams> params,
                std::atomic<std::uint64_t>& n)
        : _cube(app, std::move(params), demos::demo_link::Clock::steady(), 1), _n(n) {}
    void on_open() override { _cube.on_open(); }
    void on_first_frame(bool pellan, bool left) override { _cube.on_first_frame(pellan, left); }
    void on_frame(Frame& f) override {
        const auto k = _n.load(std::memory_order_relaxed);
        constexpr double scale = 14.0 / 3.0;
        const demos::device_frame::Cursor slid{0.41 / scale, (-0.2 + 0.4 * static_cast<double>(k % 400) / 400.0) / (scale * 0.75),
                                               0.1 / scale};
        Frame g{f.text, slid, f.wire, f.device_id, f.answer};
        _cube.on_frame(g);
        _n.fetch_add(1, std::memory_order_relaxed);
    }
    void on_sent() override { _cube.on_sent(); }

private:
    demos::cube_runner::CubeHandler _cube;
    std::atomic<std::uint64_t>& _n;
};


fw::Task<void> cube_session(DemoSessionRig& rig, demos::StopReceiver stop, std::atomic<std::uint64_t>& n) {
    demos::ParamSender<demos::cube_sim::CubeParams> params(
        demos::cube_sim::CubeParams{100, 0.02, 0.4, false, {0.55, 0, 0}, 0.5, 2, 0.01, 0});
    CountedCube handler(rig.app, params.receiver(), n);
    demos::demo_link::Spec spec{"cube", demos::device_frame::session_configure_json("co.korva.hub::demo-cube")};
    auto running = demos::demo_link::run(std::move(spec), "0A3F", std::nullopt, std::move(stop), handler,
                                         bench_services(rig));
    co_await std::move(running);
}

// Answers every snapshot with one fixed zero force, on the same set-up.
fw::Task<void> zero_force_session(DemoSessionRig& rig, demos::StopReceiver stop, std::atomic<std::uint64_t>& n) {
    auto watching = session_socket::StopWatch::watch(std::move(stop));
    auto watch = co_await std::move(watching);
    auto connecting = session_socket::connect(rig.url, *watch);
    auto connected = co_await std::move(connecting);
    auto* socket = std::get_if<std::unique_ptr<session_socket::SessionSocket>>(&connected);
    if (!socket) co_return;
    const auto configure = demos::device_frame::session_configure_json("co.korva.hub::bench-zero");
    auto configuring = (*socket)->send(configure);
    co_await std::move(configuring);
    std::string zero;
    WireFormat::vector().write_cursor_force(zero, "0A3F", 0, 0, 0);
    for (;;) {
        auto reading = (*socket)->read(*watch);
        const auto m = co_await std::move(reading);
        if (m.kind == session_socket::SessionSocket::Message::Kind::Binary) continue;
        if (m.kind != session_socket::SessionSocket::Message::Kind::Text) break;
        auto sending = (*socket)->send(zero);
        if (co_await std::move(sending)) break;
        n.fetch_add(1, std::memory_order_relaxed);
    }
    auto closing = (*socket)->close();
    co_await std::move(closing);
}

constexpr std::uint64_t frames_per_iteration = 100;

// Waits for `first` items, then `per_iteration` more per iteration (each wait bounded).
void count_items(benchmark::State& state, const std::atomic<std::uint64_t>& n, std::uint64_t first,
                 std::uint64_t per_iteration, const char* none, const char* stopped) {
    const auto wait_for = [&](std::uint64_t target) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (n.load(std::memory_order_relaxed) < target)
            if (std::chrono::steady_clock::now() > deadline) return false;
            else std::this_thread::sleep_for(std::chrono::microseconds(100));
        return true;
    };
    if (!wait_for(first)) state.SkipWithError(none);
    for (auto _ : state)
        if (!wait_for(n.load() + per_iteration)) state.SkipWithError(stopped);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

// Frames answered per iteration by one of the two clients, run for the benchmark's span.
template <class Client>
void session_frames(benchmark::State& state, Client client) {
    auto& rig = demo_session_rig();
    std::atomic<std::uint64_t> n{0};
    auto stop = std::make_unique<demos::StopSender>();
    std::promise<void> ended;
    auto f = ended.get_future();
    auto body = [](fw::Task<void> t, std::promise<void>& ended) -> fw::Task<void> {
        co_await std::move(t);
        ended.set_value();
    };
    boost::asio::co_spawn(boost::asio::make_strand(rig.app.runtime().io()), body(client(rig, stop->receiver(), n), ended),
                          boost::asio::detached);
    count_items(state, n, 50, frames_per_iteration, "no frames were answered", "the frames stopped");
    stop.reset();
    f.wait_for(std::chrono::seconds(60));
}

void gel_session_frames(benchmark::State& state) { session_frames(state, gel_session); }
BENCHMARK(gel_session_frames)->UseRealTime();
void cube_session_frames(benchmark::State& state) { session_frames(state, cube_session); }
BENCHMARK(cube_session_frames)->UseRealTime();
void zero_force_session_frames(benchmark::State& state) { session_frames(state, zero_force_session); }
BENCHMARK(zero_force_session_frames)->UseRealTime();

// ---- the grip stream against a bare lock-step client on a real session --------

// The service with a simulated wireless grip whose buttons keep changing.
struct GripSessionRig {
    GripSessionRig() : host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {start_radio()}) {
        if (!host.wait_for("server running @ 127.0.0.1:" + std::to_string(host.ports.http), 1, std::chrono::seconds(60)))
            throw std::runtime_error("the service did not start");
        korva::test::http_client http(host.ports.http);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (http.get("/3.1/devices").body.find("wireless_sarn_grip") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the grip did not come up");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        url = "ws://127.0.0.1:" + std::to_string(host.ports.ws);
    }
    ~GripSessionRig() { radio.stop_status_stream(); }
    std::string start_radio() {
        radio.answer_wakeup(true);
        radio.add_handle({0x0202, 0x01, 3, 3, 1});
        korva::sim::wireless_transceiver::status status;
        status.handle_id = 0x0202;
        status.buttons = 0b010;
        radio.start_status_stream(status, korva::sim::wireless_transceiver::variant::base, std::chrono::milliseconds(10));
        return radio.path();
    }
    korva::sim::wireless_transceiver radio;
    korva::test::service_host host;
    std::string url;
    BenchApp app{2};
};

GripSessionRig& grip_session_rig() {
    static GripSessionRig rig;
    return rig;
}

constexpr std::uint64_t snapshots_per_iteration = 30;

// Snapshots per iteration seen by one of the two clients, run for the benchmark's span.
void count_snapshots(benchmark::State& state, std::atomic<std::uint64_t>& n) {
    count_items(state, n, 10, snapshots_per_iteration, "no snapshots came", "the snapshots stopped");
}

void grip_stream_snapshots(benchmark::State& state) {
    auto& rig = grip_session_rig();
    device_manager::triggers::GripStreamServices services;
    services.ws_url = [url = rig.url]() -> fw::Task<std::string> { co_return url; };
    services.service_version = []() -> fw::Task<std::string> { co_return std::string("3.6.0"); };
    services.preview_params = [](std::string u) { return u + "/?preview=true"; };
    services.clock = session_socket::Clock::steady();
    std::atomic<std::uint64_t> n{0};
    auto stream = std::make_unique<device_manager::triggers::GripStream>(
        device_manager::triggers::GripStream::start(rig.app, std::move(services)));
    std::promise<void> ended;
    auto f = ended.get_future();
    auto count = [](device_manager::triggers::GripReceiver rx, std::atomic<std::uint64_t>& n,
                    std::promise<void>& ended) -> fw::Task<void> {
        for (;;) {
            auto receiving = rx.recv();
            const auto r = co_await std::move(receiving);
            if (r.kind == device_manager::triggers::GripReceived::Kind::Value && !r.value->empty()) ++n;
            else if (r.kind != device_manager::triggers::GripReceived::Kind::Lagged &&
                     r.kind != device_manager::triggers::GripReceived::Kind::Value)
                break;
        }
        ended.set_value();
    };
    boost::asio::co_spawn(rig.app.runtime().io(), count(stream->subscribe(), n, ended), boost::asio::detached);
    count_snapshots(state, n);
    stream.reset();
    f.wait_for(std::chrono::seconds(60));
}
BENCHMARK(grip_stream_snapshots)->UseRealTime();

// The same session by hand: the same three messages, then "{}" 33 ms after each snapshot.
fw::Task<void> lock_step_session(GripSessionRig& rig, demos::StopReceiver stop, std::atomic<std::uint64_t>& n) {
    auto watching = session_socket::StopWatch::watch(std::move(stop));
    auto watch = co_await std::move(watching);
    auto connecting = session_socket::connect(rig.url + "/?preview=true&profile=co.korva.hub::bench-lock-step", *watch);
    auto connected = co_await std::move(connecting);
    auto* socket = std::get_if<std::unique_ptr<session_socket::SessionSocket>>(&connected);
    if (!socket) co_return;
    for (const auto m : {device_manager::triggers::serialization_message, device_manager::triggers::full_state_message}) {
        auto sending = (*socket)->send(m);
        co_await std::move(sending);
    }
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (;;) {
        auto reading = (*socket)->read(*watch);
        const auto m = co_await std::move(reading);
        if (m.kind == session_socket::SessionSocket::Message::Kind::Binary) continue;
        if (m.kind != session_socket::SessionSocket::Message::Kind::Text) break;
        if (m.text.find("wireless_sarn_grip") != std::string_view::npos) n.fetch_add(1, std::memory_order_relaxed);
        pause.expires_after(device_manager::triggers::snapshot_pacing);
        boost::system::error_code ec;
        auto waiting = pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_await std::move(waiting);
        auto sending = (*socket)->send(device_manager::triggers::next_snapshot_message);
        if (co_await std::move(sending)) break;
    }
}

void bare_lock_step_snapshots(benchmark::State& state) {
    auto& rig = grip_session_rig();
    std::atomic<std::uint64_t> n{0};
    auto stop = std::make_unique<demos::StopSender>();
    std::promise<void> ended;
    auto f = ended.get_future();
    auto body = [](fw::Task<void> t, std::promise<void>& ended) -> fw::Task<void> {
        co_await std::move(t);
        ended.set_value();
    };
    boost::asio::co_spawn(boost::asio::make_strand(rig.app.runtime().io()),
                          body(lock_step_session(rig, stop->receiver(), n), ended), boost::asio::detached);
    count_snapshots(state, n);
    stop.reset();
    f.wait_for(std::chrono::seconds(60));
}
BENCHMARK(bare_lock_step_snapshots)->UseRealTime();

// ---- global shortcuts against a bare xcb grab loop on a private Xvfb ------------

struct ShortcutRig {
    ShortcutRig() {
        if (!xvfb.ok()) throw std::runtime_error("no Xvfb: " + xvfb.reason());
        injector = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(injector)) throw std::runtime_error("no X connection");
        auto opened = fw::X11Shortcuts::open([](std::function<void()> job) { job(); });
        if (!opened) throw std::runtime_error(opened.error());
        shortcuts = std::move(*opened);
        ours = keycode_of(0xffc2);  // F5
        bare = keycode_of(0xffc3);  // F6
        if (!shortcuts->register_shortcut("F5", [this](const fw::ShortcutEvent& e) {
                if (e.state == fw::ShortcutState::Released) ours_seen.fetch_add(1, std::memory_order_relaxed);
            }))
            throw std::runtime_error("F5 cannot be registered");
        // The bare peer: one grab, one thread reading its events.
        peer = xcb_connect(nullptr, nullptr);
        const auto root = xcb_setup_roots_iterator(xcb_get_setup(peer)).data->root;
        std::free(xcb_request_check(peer, xcb_grab_key_checked(peer, 1, root, 0, bare, XCB_GRAB_MODE_ASYNC,
                                                                XCB_GRAB_MODE_ASYNC)));
        reader = std::thread([this] {
            while (auto* e = xcb_wait_for_event(peer)) {
                if ((e->response_type & 0x7f) == XCB_KEY_RELEASE) bare_seen.fetch_add(1, std::memory_order_relaxed);
                std::free(e);
            }
        });
    }
    ~ShortcutRig() {
        shortcuts.reset();
        xcb_disconnect(injector);
        ::shutdown(xcb_get_file_descriptor(peer), SHUT_RDWR);
        reader.join();
        xcb_disconnect(peer);
    }
    xcb_keycode_t keycode_of(xcb_keysym_t keysym) {
        const auto* setup = xcb_get_setup(injector);
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* r = xcb_get_keyboard_mapping_reply(injector, xcb_get_keyboard_mapping(injector, setup->min_keycode, count),
                                                 nullptr);
        xcb_keycode_t found = 0;
        const auto* syms = xcb_get_keyboard_mapping_keysyms(r);
        for (int k = 0; k < count && !found; ++k)
            if (syms[k * r->keysyms_per_keycode] == keysym) found = static_cast<xcb_keycode_t>(setup->min_keycode + k);
        std::free(r);
        return found;
    }
    // `n` presses and releases of the key, sent at once.
    void pairs(xcb_keycode_t code, int n) {
        for (int i = 0; i < n; ++i) {
            xcb_test_fake_input(injector, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_test_fake_input(injector, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        }
        xcb_flush(injector);
    }
    hub_test::Xvfb xvfb;
    xcb_connection_t* injector = nullptr;
    xcb_connection_t* peer = nullptr;
    std::unique_ptr<fw::X11Shortcuts> shortcuts;
    xcb_keycode_t ours = 0, bare = 0;
    std::atomic<std::uint64_t> ours_seen{0}, bare_seen{0};
    std::thread reader;
};

ShortcutRig& shortcut_rig() {
    static ShortcutRig rig;
    return rig;
}

constexpr int shortcut_pairs = 50;

void shortcut_edges(benchmark::State& state, bool ours) {
    auto& rig = shortcut_rig();
    auto& seen = ours ? rig.ours_seen : rig.bare_seen;
    const auto code = ours ? rig.ours : rig.bare;
    for (auto _ : state) {
        const auto target = seen.load() + shortcut_pairs;
        rig.pairs(code, shortcut_pairs);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen.load(std::memory_order_relaxed) < target) {
            if (std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError("the key's releases stopped coming");
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    state.SetItemsProcessed(state.iterations() * shortcut_pairs);
}
void global_shortcut_edges(benchmark::State& state) { shortcut_edges(state, true); }
BENCHMARK(global_shortcut_edges)->UseRealTime();
void bare_xcb_grab_edges(benchmark::State& state) { shortcut_edges(state, false); }
BENCHMARK(bare_xcb_grab_edges)->UseRealTime();

// ---- the clutch's arming and release against the bare requests -------------------

// The service with a simulated arm, one 3.1 session of an application, and
// the hub's process-wide manager pointing at it with Experiments on.
struct ClutchRig {
    ClutchRig() : host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path()}) {
        if (!host.wait_for("server running @ 127.0.0.1:" + std::to_string(host.ports.http), 1, std::chrono::seconds(60)))
            throw std::runtime_error("the service did not start");
        korva::test::http_client http(host.ports.http);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (http.get("/3.1/devices").body.find("\"device_id\":\"0A3F\"") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the arm did not come up");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        session = std::make_unique<korva::test::ws_client>(host.ports.ws, "/?preview=true&profile=app.x");
        id = korva::test::receive_session_hello(*session).id;
        if (id.empty()) throw std::runtime_error("the application session did not open");
        manager = std::make_shared<mg::LockedManager>(app, device_manager::service::service_manager::default_options());
        manager->manager.config.http_port = host.ports.http;
        mg::replace_service_manager_for_test(manager);
        // In memory only: the store's file is never saved.
        if (auto settings = app.stores().load("settings.json")) (*settings)->set("experimentalUiVisible", true);
    }
    korva::sim::torvik3 arm;
    korva::test::service_host host;
    BenchApp app{2};
    std::unique_ptr<korva::test::ws_client> session;
    std::string id;
    std::shared_ptr<mg::LockedManager> manager;
};

ClutchRig& clutch_rig() {
    static ClutchRig rig;
    return rig;
}

void clutch_arm_release(benchmark::State& state) {
    namespace ca = device_manager::features::clutch_arm;
    auto& rig = clutch_rig();
    for (auto _ : state) {
        std::promise<bool> done;
        auto f = done.get_future();
        boost::asio::co_spawn(rig.app.runtime().io(),
                              [](std::promise<bool>& done) -> fw::Task<void> {
                                  const auto armed = co_await ca::acquire_from(false, false);
                                  co_await ca::release();
                                  done.set_value(static_cast<bool>(armed));
                              }(done),
                              boost::asio::detached);
        if (f.wait_for(korva::bench::k_wait_bound) != std::future_status::ready)
            korva::bench::wait_ran_out("the clutch's arming and release");
        if (!f.get()) state.SkipWithError("the clutch did not arm");
    }
}
BENCHMARK(clutch_arm_release)->UseRealTime();

// The same four requests (the session list, the opt-in, the arming and the
// disarm), each on a fresh connection as the proxy sends them.
void bare_clutch_requests(benchmark::State& state) {
    namespace http = boost::beast::http;
    namespace ca = device_manager::features::clutch_arm;
    auto& rig = clutch_rig();
    boost::asio::io_context io;
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), rig.host.ports.http);
    const auto navigation = "/*torvik/0/config/navigation?session=" + rig.id + "&preview=true";
    const std::string opt_in = "/sessions/" + rig.id + "/config/serialization/experimental/enabled?preview=true";
    const auto body = ca::arm_body(false, false).dump();
    const auto send = [&](http::verb verb, const std::string& target, const std::string& payload) {
        boost::beast::tcp_stream stream(io);
        stream.connect(ep);
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(rig.host.ports.http));
        req.set(http::field::connection, "close");
        if (!payload.empty()) {
            req.set(http::field::content_type, "application/json");
            req.body() = payload;
            req.prepare_payload();
        }
        http::write(stream, req);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        boost::beast::error_code ec;
        stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        return res.result_int();
    };
    for (auto _ : state) {
        const unsigned statuses[] = {send(http::verb::get, "/sessions?preview=true", ""),
                                     send(http::verb::post, opt_in, R"({"value":true})"),
                                     send(http::verb::post, navigation, body), send(http::verb::delete_, navigation, "")};
        for (std::size_t i = 0; i < 4; ++i)
            if (statuses[i] != 200) {
                const auto text = "bare clutch request " + std::to_string(i) + " answered " + std::to_string(statuses[i]);
                state.SkipWithError(text.c_str());
            }
    }
}
BENCHMARK(bare_clutch_requests)->UseRealTime();

// ---- pie summon against its bare requests -----------------------------------------

// The service with two simulated arms and one application session, the
// process-wide manager pointed at it, and an application handle whose stores
// are its own and which has no windows (the show fails and is logged).
struct SummonRig {
    SummonRig()
        : host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {first.path(), (second.set_info(second_info()), second.path())}) {
        if (!host.wait_for("server running @ 127.0.0.1:" + std::to_string(host.ports.http), 1, std::chrono::seconds(60)))
            throw std::runtime_error("the service did not start");
        korva::test::http_client http(host.ports.http);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const auto body = http.get("/3.1/devices").body;
            if (body.find("\"0A3F\"") != std::string::npos && body.find("\"0B40\"") != std::string::npos) break;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the arms did not come up");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        session = std::make_unique<korva::test::ws_client>(host.ports.ws, "/?preview=true&profile=app.x");
        if (!session->upgraded()) throw std::runtime_error("the session did not open");
        session_id = korva::test::receive_session_hello(*session).id;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "settings.json") << R"({"experimentalUiVisible":true})";
        app.state().manage(std::make_shared<device_manager::views::views_pie::PieState>());
        manager = std::make_shared<mg::LockedManager>(app, device_manager::service::service_manager::default_options());
        manager->manager.config.http_port = host.ports.http;
        manager->manager.version = "3.5.9";
        mg::replace_service_manager_for_test(manager);
    }
    ~SummonRig() {
        mg::replace_service_manager_for_test(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static korva::sim::torvik3::info second_info() {
        korva::sim::torvik3::info i;
        i.id = 0x0B40;
        return i;
    }

    class App final : public fw::AppHandle {
    public:
        explicit App(std::filesystem::path d) : _runtime(2), _stores(d), _dir(std::move(d)) {}
        void emit(const std::string&, const device_manager::ordered_json&) override {}
        void emit_to(const std::string&, const std::string&, const device_manager::ordered_json&) override {}
        fw::Stores& stores() noexcept override { return _stores; }
        fw::Runtime& runtime() noexcept override { return _runtime; }
        fw::ManagedState& state() noexcept override { return _state; }
        device_manager::Expected<std::filesystem::path> app_data_dir() const override { return _dir; }
        device_manager::Expected<std::filesystem::path> resource_dir() const override { return _dir; }

    private:
        fw::Runtime _runtime;
        fw::Stores _stores;
        fw::ManagedState _state;
        std::filesystem::path _dir;
    };

    korva::sim::torvik3 first, second;
    korva::test::service_host host;
    std::unique_ptr<korva::test::ws_client> session;
    std::string session_id;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korva-bench-summon-" + std::to_string(::getpid()));
    App app{dir};
    std::shared_ptr<mg::LockedManager> manager;
};

SummonRig& summon_rig() {
    static SummonRig rig;
    return rig;
}

template <class F>
void run_on(SummonRig& rig, F&& body, const char* what) {
    std::promise<void> done;
    auto f = done.get_future();
    boost::asio::co_spawn(rig.app.runtime().io(), [&]() -> fw::Task<void> {
        co_await body();
        done.set_value();
    }, boost::asio::detached);
    if (f.wait_for(korva::bench::k_wait_bound) != std::future_status::ready) korva::bench::wait_ran_out(what);
}

void pie_summon_evaluation(benchmark::State& state) {
    auto& rig = summon_rig();
    device_manager::triggers::Summon summon;
    summon.roots = {{"quick-actions", {}}};
    for (auto _ : state)
        run_on(rig, [&]() { return device_manager::pie::context::evaluate_and_show(summon, rig.app); },
               "the summon's evaluation");
}
BENCHMARK(pie_summon_evaluation)->UseRealTime();

// The same requests, one after another, through the proxy.
void pie_summon_bare_requests(benchmark::State& state) {
    auto& rig = summon_rig();
    std::vector<std::string> paths;
    for (const auto* arm : {"0A3F", "0B40"})
        for (const auto* route : {"state/transform", "config/basis", "config/mount"})
            paths.push_back(std::string("torvik3/") + arm + "/" + route + "?session=" + rig.session_id);
    for (auto _ : state)
        run_on(rig, [&]() -> fw::Task<void> {
            (void)co_await mg::service_call_raw("GET", "sessions");
            (void)co_await mg::service_call("GET", "devices");
            for (const auto& p : paths) (void)co_await mg::service_call_raw("GET", p);
        }, "the bare requests");
}
BENCHMARK(pie_summon_bare_requests)->UseRealTime();

// ---- keystrokes against bare XTest taps, and the mount ramp's ease against bare posts ----

// "Control+c" typed as a keystroke action types it: a fresh connection each.
void keystroke_steps(benchmark::State& state) {
    namespace ks = device_manager::actions::keystroke;
    (void)shortcut_rig();  // its private Xvfb is DISPLAY
    const auto keys = ks::parse_accelerator("Control+c");
    for (auto _ : state) {
        auto synth = ks::open_input_layer();
        if (!synth || !ks::type_accelerator(**synth, *keys)) {
            state.SkipWithError("the keystroke was not typed");
            return;
        }
    }
}
BENCHMARK(keystroke_steps)->UseRealTime();

// The same four key events from a bare xcb client that connects, syncs and leaves.
void bare_xtest_taps(benchmark::State& state) {
    auto& rig = shortcut_rig();
    const auto control = rig.keycode_of(0xffe3), c = rig.keycode_of('c');
    for (auto _ : state) {
        auto* x = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(x)) {
            state.SkipWithError("no X connection");
            return;
        }
        xcb_test_fake_input(x, XCB_KEY_PRESS, control, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(x, XCB_KEY_PRESS, c, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(x, XCB_KEY_RELEASE, c, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(x, XCB_KEY_RELEASE, control, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
        xcb_disconnect(x);
    }
}
BENCHMARK(bare_xtest_taps)->UseRealTime();

// Writes of one 3000 ms ease on the running library, and posts of a bare
// Beast client every 50 ms for as long, to the same route.
std::atomic<double> ease_writes{0}, bare_posts{0};

void mount_ramp_ease(benchmark::State& state) {
    namespace mr = device_manager::features::mount_ramp;
    auto& rig = proxy_rig();
    mg::replace_service_manager_for_test(rig.manager);
    hub_test::LogFile log(fw::LogLevel::Trace);
    for (auto _ : state) {
        std::promise<void> done;
        auto f = done.get_future();
        boost::asio::co_spawn(rig.app.runtime().io(),
                              [](std::promise<void>& done) -> fw::Task<void> {
                                  auto beginning = mr::mount_ramp_begin();
                                  co_await std::move(beginning);
                                  auto ending = mr::mount_ramp_end();
                                  co_await std::move(ending);
                                  done.set_value();
                              }(done),
                              boost::asio::detached);
        if (f.wait_for(korva::bench::k_wait_bound) != std::future_status::ready)
            korva::bench::wait_ran_out("the mount ramp's ease");
    }
    // The begin's own write of 0 is not the ease's.
    ease_writes = static_cast<double>(log.count("[force-scale] → ")) / static_cast<double>(state.iterations()) - 1;
    mg::replace_service_manager_for_test(nullptr);
}
BENCHMARK(mount_ramp_ease)->UseRealTime()->Iterations(2);

void bare_gain_posts(benchmark::State& state) {
    namespace http = boost::beast::http;
    auto& rig = proxy_rig();
    boost::asio::io_context io;
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), rig.port);
    std::uint64_t posts = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (auto next = start; next - start < std::chrono::milliseconds(3000); next += std::chrono::milliseconds(50)) {
            std::this_thread::sleep_until(next);
            boost::beast::tcp_stream stream(io);
            stream.connect(ep);
            http::request<http::string_body> req{
                http::verb::post, "/settings/devices/*torvik/filters/force_scale/gain?preview=true", 11};
            req.set(http::field::host, "127.0.0.1:" + std::to_string(rig.port));
            req.set(http::field::content_type, "application/json");
            req.set(http::field::connection, "close");
            req.body() = "0.8";
            req.prepare_payload();
            http::write(stream, req);
            boost::beast::flat_buffer buffer;
            http::response<http::string_body> res;
            http::read(stream, buffer, res);
            posts += res.result_int() / 100 == 2;
        }
    }
    bare_posts = static_cast<double>(posts) / static_cast<double>(state.iterations());
}
BENCHMARK(bare_gain_posts)->UseRealTime()->Iterations(2);

class Times : public benchmark::ConsoleReporter {
public:
    Times() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.run_type == Run::RT_Aggregate) continue;
            auto& best = _times[run.run_name.function_name];
            // Real time where the work runs on other threads (the proxy's runtime).
            const double t = run.run_name.str().find("/real_time") != std::string::npos ? run.GetAdjustedRealTime()
                                                                                         : run.GetAdjustedCPUTime();
            if (best == 0 || t < best) best = t;
        }
    }
    // The peer's time over ours: above 1 when ours is faster.
    double ratio(const std::string& ours, const std::string& peer) const {
        const auto a = _times.find(ours), b = _times.find(peer);
        if (a == _times.end() || b == _times.end() || a->second <= 0) return std::numeric_limits<double>::quiet_NaN();
        return b->second / a->second;
    }

private:
    std::map<std::string, double> _times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!cursor_force_texts_agree()) return 1;
    if (!grip_readings_agree()) return 1;
    Times times;
    benchmark::RunSpecifiedBenchmarks(&times);
    benchmark::Shutdown();
    std::fflush(stdout);
    std::printf("hub event read vs nlohmann parse: %.2f\n", times.ratio("hub_event_read", "nlohmann_parse"));
    std::printf("asset lookup vs bare brotli decode: %.2f\n", times.ratio("asset_lookup", "bare_brotli_decode"));
    std::printf("asset miss allocations: %.0f\n", miss_allocations());
    std::printf("cursor force message vs fmt format_to: %.2f\n", times.ratio("cursor_force_message", "fmt_format_to"));
    std::printf("cursor force message allocations: %.0f\n", cursor_force_allocations());
    std::printf("hub proxy GET /version vs direct client: %.2f\n",
                times.ratio("hub_proxy_version", "direct_beast_version"));
    std::printf("hub events dispatch vs bare reader: %.2f\n", times.ratio("hub_events_dispatch", "bare_events_reader"));
    std::printf("smp upload vs raw line exchange: %.2f\n", times.ratio("smp_upload", "raw_line_exchange"));
    std::printf("demo frame read vs nlohmann parse: %.2f\n", times.ratio("demo_frame_read", "demo_frame_nlohmann"));
    std::printf("gel frames vs zero-force client: %.2f\n", times.ratio("gel_session_frames", "zero_force_session_frames"));
    std::printf("gel frame allocations: %.0f\n", gel_frame_allocations());
    std::printf("grip frame read vs nlohmann parse: %.2f\n", times.ratio("grip_frame_read", "nlohmann_grip_parse"));
    std::printf("grip stream snapshots vs bare lock-step client: %.2f\n",
                times.ratio("grip_stream_snapshots", "bare_lock_step_snapshots"));
    std::printf("shortcut edges vs bare xcb grab loop: %.2f\n",
                times.ratio("global_shortcut_edges", "bare_xcb_grab_edges"));
    std::printf("cube frames vs zero-force client: %.2f\n", times.ratio("cube_session_frames", "zero_force_session_frames"));
    std::printf("cube and gamepad frame allocations: %.0f\n", cube_gamepad_frame_allocations());
    std::printf("keystroke steps vs bare xtest taps: %.2f\n", times.ratio("keystroke_steps", "bare_xtest_taps"));
    std::printf("mount ramp ease writes vs bare posts: %.2f\n",
                bare_posts.load() > 0 ? ease_writes.load() / bare_posts.load() : std::numeric_limits<double>::quiet_NaN());
    std::printf("clutch arm and release vs bare requests: %.2f\n", times.ratio("clutch_arm_release", "bare_clutch_requests"));
    std::printf("summon evaluation vs bare requests: %.2f\n",
                times.ratio("pie_summon_evaluation", "pie_summon_bare_requests"));
    return 0;
}
