// The hub's typed event reads against nlohmann::json parses of the same
// frames, asset lookups against bare Brotli decodes of the same streams, and
// the allocations of a lookup that misses, the cursor-force message against
// fmt::format_to writing the same text, and GET /version through the
// service host's proxy against a bare Beast client, both on the same service
// (the host program over the built library), one connection per request.
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <brotli/decode.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "main/assets.hpp"
#include "service/cursor_force.hpp"
#include "service/service_json.hpp"
#include "service/service_management.hpp"
#include "support/service_host.hpp"
#include "support/allocation_counter.hpp"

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

double miss_allocations() {
    constexpr int n = 10000;
    const auto before = korva::bench::allocations();
    for (int i = 0; i < n; ++i) {
        auto r = table().lookup("/assets/missing.js");
        benchmark::DoNotOptimize(r);
    }
    return static_cast<double>(korva::bench::allocations() - before) / n;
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
    const auto before = korva::bench::allocations();
    for (int i = 0; i < n; ++i) {
        const auto& f = forces[i % std::size(forces)];
        out.clear();
        WireFormat::vector().write_cursor_force(out, "1a2b", f.x, f.y, f.z);
        benchmark::DoNotOptimize(out.data());
    }
    return static_cast<double>(korva::bench::allocations() - before);
}

// ---- proxy against a direct client ---------------------------------------------

namespace fw = device_manager::framework;
namespace mg = device_manager::service::service_management;

class BenchApp final : public fw::AppHandle {
public:
    BenchApp() : _stores(std::filesystem::temp_directory_path()) {}
    void emit(const std::string&, const nlohmann::json&) override {}
    void emit_to(const std::string&, const std::string&, const nlohmann::json&) override {}
    fw::Stores& stores() noexcept override { return _stores; }
    fw::Runtime& runtime() noexcept override { return _runtime; }
    fw::ManagedState& state() noexcept override { return _state; }
    device_manager::Expected<std::filesystem::path> app_data_dir() const override {
        return std::filesystem::temp_directory_path();
    }
    device_manager::Expected<std::filesystem::path> resource_dir() const override {
        return std::filesystem::temp_directory_path();
    }

private:
    fw::Runtime _runtime{2};
    fw::Stores _stores;
    fw::ManagedState _state;
};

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
    return 0;
}
