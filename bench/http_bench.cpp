// links: service korva_sim
// The HTTP API's most polled reads, keep-alive GETs on one loopback connection:
// GET /version, and GET /devices over two ready simulated arms, each against
// a trivial route of the same server in the same run (interleaved rounds,
// best of each). Ends with the two ratio lines: our requests per second over
// the trivial route's.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.hpp"
#include "net/server.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_manager.hpp"
#include "support/http_load.hpp"
#include "support/io_thread.hpp"
#include "support/torvik3_arm.hpp"

namespace {

using namespace korva;

constexpr int k_rounds = 5;
constexpr int k_requests = 3000;

struct arms {
    test::simulated_arm_rig rigs[2];
    test::io_thread io;
    service::events::event_bus bus;
    service::devices_manager manager{io.context(), &bus};

    bool ready() {
        sim::torvik3::info second;
        second.id = 0x1A2C;  // two arms, two records
        second.fw_major = 7;
        second.fw_minor = 12;
        rigs[1].arm.set_info(second);
        for (auto& r : rigs) {
            if (!r.make_ready()) return false;
            manager.adopt_torvik3_for_test(r.device);
        }
        return manager.torvik3_ids(true).size() == 2;
    }
    ~arms() {
        for (auto& r : rigs) manager.drop_port_for_test(r.arm.path());
    }
};

// One untimed GET: the body, or empty on anything but 200.
std::string body_of(std::uint16_t port, const char* target) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res.result_int() == 200 ? res.body() : std::string();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

int main() {
    core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::ERROR));
    auto devices = std::make_unique<arms>();
    if (!devices->ready()) {
        std::fprintf(stderr, "http bench: the simulated arms did not get ready\n");
        return 1;
    }
    boost::asio::io_context engine_io;
    service::engine engine(engine_io);
    net::http_service http;
    service::http_manager manager(http, engine, devices->manager);
    http.routes.add("GET", "/ping", [](const std::shared_ptr<net::http_context>& ctx) {
        ctx->response.content_type = "application/json";
        ctx->response.body = "\"pong\"";
        return 200;
    });
    net::server server({.host = "127.0.0.1", .port = 0, .http = &http});
    if (auto ec = server.start()) {
        std::fprintf(stderr, "http bench: start: %s\n", ec.message().c_str());
        return 1;
    }
    const auto port = server.port();
    const auto listing = body_of(port, "/devices");
    if (occurrences(listing, "\"device_id\"") < 2 || body_of(port, "/version").empty()) {
        std::fprintf(stderr, "http bench: unexpected replies: %s\n", listing.c_str());
        return 1;
    }

    double bare = 0, version = 0, listed = 0;
    for (int round = 0; round < k_rounds; ++round) {
        bare = std::max(bare, bench::http_rate(port, "/ping", k_requests, "\"pong\""));
        version = std::max(version, bench::http_rate(port, "/version", k_requests));
        listed = std::max(listed, bench::http_rate(port, "/devices", k_requests));
    }
    server.stop();
    std::printf("bare route %.0f/s, GET /version %.0f/s, GET /devices %.0f/s\n", bare, version,
                listed);
    std::printf("http GET /version vs bare route: %.2f\n", version / bare);
    std::printf("http GET /devices vs bare route: %.2f\n", listed / bare);
    return 0;
}
