// Our server layer against bare Beast servers on loopback, in one run:
// lock-step WebSocket round trips of a 256-byte text against an echo, and
// keep-alive GETs of a trivial route. Ends with the three ratio lines.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "net/server.hpp"
#include "support/allocation_counter.hpp"
#include "support/bare_beast.hpp"
#include "support/http_load.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

constexpr int k_rounds = 5;
constexpr int k_echoes = 4000;
constexpr int k_requests = 3000;

tcp::endpoint local(std::uint16_t port) {
    return {asio::ip::make_address_v4("127.0.0.1"), port};
}

// Round trips per second; `probe` runs after the warm-up and again at the end.
template <class Probe>
double ws_rate(std::uint16_t port, Probe&& before, Probe&& after) {
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(local(port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    const std::string message(256, 'm');
    beast::flat_buffer buffer;
    for (int i = 0; i < 200; ++i) {
        ws.write(asio::buffer(message));
        ws.read(buffer);
        buffer.consume(buffer.size());
    }
    before();
    const auto start = clock_type::now();
    for (int i = 0; i < k_echoes; ++i) {
        ws.write(asio::buffer(message));
        ws.read(buffer);
        if (buffer.size() != message.size()) std::abort();
        buffer.consume(buffer.size());
    }
    const std::chrono::duration<double> took = clock_type::now() - start;
    after();
    ws.close(beast::websocket::close_code::normal);
    return k_echoes / took.count();
}

}  // namespace

int main() {
    korva::net::http_service http;
    http.routes.add("GET", "/ping", [](const std::shared_ptr<korva::net::http_context>& ctx) {
        ctx->response.content_type = "application/json";
        ctx->response.body = "\"pong\"";
        return 200;
    });
    korva::net::ws_service echo;
    // Counts the allocations of the port's thread from the first open on.
    echo.on_open = [](const auto&, const auto&) { korva::bench::count_this_thread(true); };
    echo.on_message = [](const std::shared_ptr<korva::net::ws_channel>& ch, std::string_view m) {
        ch->send(m);
    };
    korva::net::server ours({.host = "127.0.0.1", .port = 0, .http = &http, .websocket = &echo});
    if (auto ec = ours.start()) {
        std::fprintf(stderr, "start: %s\n", ec.message().c_str());
        return 1;
    }
    korva::bench::bare_beast_server bare_ws(korva::bench::bare_beast_server::kind::websocket_echo);
    korva::bench::bare_beast_server bare_http(korva::bench::bare_beast_server::kind::http_pong);

    // Best of several interleaved rounds: the machine is shared and noisy.
    double ours_ws = 0, bare_ws_rate = 0, ours_http = 0, bare_http_rate = 0;
    double allocations = 1e9;
    auto nothing = [] {};
    for (int round = 0; round < k_rounds; ++round) {
        bare_ws_rate = std::max(bare_ws_rate, ws_rate(bare_ws.port(), nothing, nothing));
        std::uint64_t before = 0, after = 0;
        std::function<void()> b = [&] { before = korva::bench::counted_thread_allocations(); };
        std::function<void()> a = [&] { after = korva::bench::counted_thread_allocations(); };
        ours_ws = std::max(ours_ws, ws_rate(ours.port(), b, a));
        allocations = std::min(allocations, static_cast<double>(after - before) / k_echoes);
        const auto pong_rate = [](std::uint16_t port) {
            return korva::bench::http_rate(port, "/ping", k_requests, "\"pong\"");
        };
        bare_http_rate = std::max(bare_http_rate, pong_rate(bare_http.port()));
        ours_http = std::max(ours_http, pong_rate(ours.port()));
    }
    ours.stop();
    std::printf("ws echo: ours %.0f/s, bare beast %.0f/s\n", ours_ws, bare_ws_rate);
    std::printf("http: ours %.0f/s, bare beast %.0f/s\n", ours_http, bare_http_rate);
    std::printf("ws echo rate vs bare beast: %.2f\n", ours_ws / bare_ws_rate);
    std::printf("ws allocations per echo: %.2f\n", allocations);
    std::printf("http request rate vs bare beast: %.2f\n", ours_http / bare_http_rate);
    return 0;
}
