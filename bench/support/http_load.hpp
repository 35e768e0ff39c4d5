#pragma once

// The load client of the HTTP benchmarks: keep-alive GETs in lock step on one
// loopback connection, as a local client polls the service.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace korva::bench {

// Requests per second over `requests` GETs of `target`, after a warm-up of
// 200. Aborts on a reply other than 200, or other than `body` when given.
inline double http_rate(std::uint16_t port, std::string_view target, int requests,
                        std::string_view body = {}) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    using tcp = asio::ip::tcp;
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    socket.set_option(tcp::no_delay(true));
    http::request<http::empty_body> req{http::verb::get, std::string(target), 11};
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(true);
    beast::flat_buffer buffer;
    const auto once = [&] {
        http::write(socket, req);
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        if (res.result_int() != 200 || (!body.empty() && res.body() != body)) std::abort();
    };
    for (int i = 0; i < 200; ++i) once();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) once();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return requests / took.count();
}

}  // namespace korva::bench
