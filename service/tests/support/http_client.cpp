#include "support/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "support/loopback.hpp"

namespace korva::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {


void connect(asio::io_context& io, tcp::socket& socket, std::uint16_t port) {
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    const auto ec = loopback::run(
        io, [&](auto handler) { socket.async_connect(ep, std::move(handler)); },
        [&] { socket.close(); });
    if (ec) throw std::runtime_error("connect to port " + std::to_string(port) + ": " + ec.message());
}

}  // namespace

std::string http_reply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (beast::iequals(n, name)) return v;
    return {};
}

bool http_reply::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return beast::iequals(h.first, name); });
}

struct http_client::impl {
    std::uint16_t port;
    asio::io_context io;
    tcp::socket socket{io};
    beast::flat_buffer buffer;
    bool connected = false;

    void ensure_connected() {
        if (connected) return;
        socket = tcp::socket(io);
        buffer.clear();
        connect(io, socket, port);
        connected = true;
    }
};

http_client::http_client(std::uint16_t port) : _impl(std::make_unique<impl>()) {
    _impl->port = port;
}

http_client::~http_client() = default;

void http_client::send(std::string_view method, std::string_view target, std::string_view body,
                       const header_list& headers) {
    auto& s = *_impl;
    s.ensure_connected();
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    bool host = false;
    for (const auto& [n, v] : headers) {
        req.insert(n, v);
        host = host || beast::iequals(n, "Host");
    }
    if (!host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(s.port));
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        req.body() = std::string(body);
        req.prepare_payload();
    }
    const auto ec = loopback::run(
        s.io, [&](auto handler) { bhttp::async_write(s.socket, req, std::move(handler)); },
        [&] { s.socket.close(); });
    if (ec) s.connected = false;
}

http_reply http_client::receive(bool head_request) {
    auto& s = *_impl;
    http_reply out;
    if (!s.connected) return out;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head_request);
    const auto ec = loopback::run(
        s.io,
        [&](auto handler) { bhttp::async_read(s.socket, s.buffer, parser, std::move(handler)); },
        [&] { s.socket.close(); });
    if (ec) {
        s.connected = false;
        return out;
    }
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    out.body = std::move(res.body());
    for (const auto& f : res) out.headers.emplace_back(f.name_string(), f.value());
    out.keep_alive = res.keep_alive();
    if (!out.keep_alive) s.connected = false;
    return out;
}

http_reply http_client::request(std::string_view method, std::string_view target,
                                std::string_view body, const header_list& headers) {
    send(method, target, body, headers);
    return receive(method == "HEAD");
}

bool http_client::closed_by_server() {
    auto& s = *_impl;
    if (!s.connected) return true;
    beast::error_code ec;
    s.socket.non_blocking(true, ec);
    char byte;
    const auto n = s.socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    s.socket.non_blocking(false, ec);
    if (ec == asio::error::would_block) return false;
    return n == 0 || ec;
}

struct raw_connection::impl {
    asio::io_context io;
    tcp::socket socket{io};
};

raw_connection::raw_connection(std::uint16_t port) : _impl(std::make_unique<impl>()) {
    connect(_impl->io, _impl->socket, port);
}

raw_connection::~raw_connection() = default;

bool raw_connection::write(std::string_view bytes) {
    auto& s = *_impl;
    const auto ec = loopback::run(
        s.io,
        [&](auto handler) {
            asio::async_write(s.socket, asio::buffer(bytes.data(), bytes.size()),
                              std::move(handler));
        },
        [&] { s.socket.close(); });
    return !ec;
}

void raw_connection::shutdown_send() {
    beast::error_code ec;
    _impl->socket.shutdown(tcp::socket::shutdown_send, ec);
}

std::string raw_connection::read_until(std::string_view marker,
                                       std::chrono::milliseconds timeout) {
    auto& s = *_impl;
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[4096];
    while (marker.empty() || out.find(marker) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::size_t got = 0;
        const auto ec = loopback::run(
            s.io,
            [&](auto handler) {
                s.socket.async_read_some(asio::buffer(chunk),
                                         [&got, h = std::move(handler)](
                                             beast::error_code e, std::size_t n) mutable {
                                             got = n;
                                             h(e);
                                         });
            },
            [&] { s.socket.cancel(); }, left);
        out.append(chunk, got);
        if (ec) break;
    }
    return out;
}

std::string raw_connection::read_all(std::chrono::milliseconds timeout) {
    return read_until({}, timeout);
}

bool raw_connection::wait_closed(std::chrono::milliseconds timeout) {
    auto& s = *_impl;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const auto ec = loopback::run(
            s.io,
            [&](auto handler) { s.socket.async_read_some(asio::buffer(chunk), std::move(handler)); },
            [&] { s.socket.cancel(); }, left);
        if (ec == beast::error::timeout) return false;
        if (ec) return true;
    }
}

int status_of(std::string_view raw_reply) {
    if (!raw_reply.starts_with("HTTP/1.") || raw_reply.size() < 12) return 0;
    return std::atoi(std::string(raw_reply.substr(9, 3)).c_str());
}

}  // namespace korva::test
