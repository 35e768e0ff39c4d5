#include "support/ws_client.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/loopback.hpp"

namespace korva::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Here rather than net's: the end-to-end tests link none of the service.
bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

struct ws_client::impl {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;
    int status = 0;
    bool upgraded = false;
    bool closed = false;

    void cancel() {
        beast::error_code ec;
        beast::get_lowest_layer(ws).cancel(ec);
    }
};

ws_client::ws_client(std::uint16_t port, std::string_view target, const header_list& headers)
    : _impl(std::make_unique<impl>()) {
    auto& s = *_impl;
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    auto& socket = beast::get_lowest_layer(s.ws);
    if (loopback::run(
            s.io, [&](auto handler) { socket.async_connect(ep, std::move(handler)); },
            [&] { s.cancel(); }))
        return;
    s.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [n, v] : headers) req.set(n, v);
    }));
    std::string host = "127.0.0.1:" + std::to_string(port);
    for (const auto& [n, v] : headers)
        if (same_name(n, "Host")) host = v;
    websocket::response_type res;
    const auto ec = loopback::run(
        s.io,
        [&](auto handler) { s.ws.async_handshake(res, host, target, std::move(handler)); },
        [&] { s.cancel(); });
    s.status = static_cast<int>(res.result_int());
    s.upgraded = !ec;
}

ws_client::~ws_client() = default;

bool ws_client::upgraded() const noexcept { return _impl->upgraded; }
int ws_client::status() const noexcept { return _impl->status; }

bool ws_client::send(std::string_view text) {
    auto& s = *_impl;
    s.ws.text(true);
    return !loopback::run(
        s.io,
        [&](auto handler) {
            s.ws.async_write(asio::buffer(text.data(), text.size()), std::move(handler));
        },
        [&] { s.cancel(); });
}

bool ws_client::send_binary(std::string_view bytes) {
    auto& s = *_impl;
    s.ws.binary(true);
    return !loopback::run(
        s.io,
        [&](auto handler) {
            s.ws.async_write(asio::buffer(bytes.data(), bytes.size()), std::move(handler));
        },
        [&] { s.cancel(); });
}

std::optional<std::string> ws_client::receive(std::chrono::milliseconds timeout) {
    auto& s = *_impl;
    if (!s.upgraded || s.closed) return std::nullopt;
    s.buffer.clear();
    const auto ec = loopback::run(
        s.io, [&](auto handler) { s.ws.async_read(s.buffer, std::move(handler)); },
        [&] { s.cancel(); }, timeout);
    if (ec) {
        if (ec != beast::error::timeout) s.closed = true;
        return std::nullopt;
    }
    return beast::buffers_to_string(s.buffer.data());
}

bool ws_client::wait_close(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        receive(left);
    }
    return _impl->ws.reason().code != websocket::close_code::none;
}

std::uint16_t ws_client::close_code() const noexcept { return _impl->ws.reason().code; }

std::string ws_client::close_reason() const {
    return std::string(_impl->ws.reason().reason.data(), _impl->ws.reason().reason.size());
}

bool ws_client::closed() const noexcept { return _impl->closed; }

void ws_client::close(std::uint16_t code) {
    auto& s = *_impl;
    if (!s.upgraded || s.closed) return;
    loopback::run(
        s.io,
        [&](auto handler) {
            s.ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)),
                             std::move(handler));
        },
        [&] { s.cancel(); });
    s.closed = true;
}

void ws_client::drop() {
    beast::error_code ec;
    beast::get_lowest_layer(_impl->ws).close(ec);
    _impl->closed = true;
}

session_hello receive_session_hello(ws_client& session) {
    session_hello hello{session.receive().value_or(""), {}};
    std::smatch m;
    if (std::regex_search(hello.text, m, std::regex(R"re("session_id":(\d+))re"))) hello.id = m[1];
    return hello;
}

}  // namespace korva::test
