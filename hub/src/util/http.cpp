#include "util/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>

namespace device_manager::util::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using R = Expected<Response>;

std::string Response::status_line() const {
    auto reason_text = reason.empty() ? std::string(bhttp::obsolete_reason(bhttp::int_to_status(status))) : reason;
    return std::to_string(status) + (reason_text.empty() ? "" : " " + reason_text);
}

std::string timeout_text(std::chrono::milliseconds timeout) {
    return "request timed out after " + std::to_string(timeout.count()) + " ms";
}

namespace {

bhttp::request<bhttp::string_body> make(const Request& r) {
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(r.method), r.target, 11};
    req.set(bhttp::field::host, r.host + ":" + std::to_string(r.port));
    req.set(bhttp::field::user_agent, "korva-hub");
    req.set(bhttp::field::connection, "close");
    if (r.body) {
        req.set(bhttp::field::content_type, "application/json");
        req.body() = *r.body;
    }
    req.prepare_payload();
    return req;
}

std::string describe(const beast::error_code& ec, std::chrono::milliseconds timeout) {
    if (ec == beast::error::timeout) return timeout_text(timeout);
    if (ec == bhttp::error::body_limit) return "response body too large";
    return ec.message();
}

template <class Stream>
asio::awaitable<R> exchange(Stream& stream, const Request& request, std::chrono::milliseconds timeout) {
    auto req = make(request);
    auto [wec, wn] = co_await bhttp::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) co_return R::failure(describe(wec, timeout));
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(max_body_bytes);
    auto [rec, rn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) co_return R::failure(describe(rec, timeout));
    auto res = parser.release();
    Response out;
    out.status = res.result_int();
    out.reason = std::string(res.reason());
    out.body = std::move(res.body());
    co_return out;
}

}  // namespace

// A plain socket with one deadline timer for the whole exchange (a timed
// stream re-arms its timer for every operation). Both run on the caller's
// strand; the timer's handler owns what it closes.
asio::awaitable<R> fetch_here(Request request, std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    struct Exchange {
        explicit Exchange(const asio::any_io_executor& ex) : socket(ex), deadline(ex) {}
        tcp::socket socket;
        asio::steady_timer deadline;
        bool timed_out = false;
    };
    auto x = std::make_shared<Exchange>(ex);
    x->deadline.expires_after(timeout);
    x->deadline.async_wait([x](const boost::system::error_code& ec) {
        if (ec) return;
        x->timed_out = true;
        boost::system::error_code ignored;
        x->socket.close(ignored);
    });
    const auto fail = [&](const beast::error_code& ec) {
        x->deadline.cancel();
        return R::failure(x->timed_out ? timeout_text(timeout) : describe(ec, timeout));
    };
    boost::system::error_code aec;
    const auto address = asio::ip::make_address(request.host, aec);
    if (aec) {
        x->deadline.cancel();
        co_return R::failure("invalid address " + request.host + ": " + aec.message());
    }
    const tcp::endpoint endpoint(address, request.port);
    auto [cec] = co_await x->socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (cec || x->timed_out) co_return fail(cec);
    auto task = exchange(x->socket, request, timeout);
    auto r = co_await std::move(task);
    x->deadline.cancel();
    if (x->timed_out) co_return R::failure(timeout_text(timeout));
    boost::system::error_code ignored;
    x->socket.shutdown(tcp::socket::shutdown_both, ignored);
    co_return r;
}

asio::awaitable<R> fetch_tls_here(Request request, std::string ca_file, std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    if (ca_file.empty()) ctx.set_default_verify_paths(ec);
    else ctx.load_verify_file(ca_file, ec);
    if (ec) co_return R::failure("cannot load trust roots: " + ec.message());
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
    beast::get_lowest_layer(stream).expires_after(timeout);
    if (!SSL_set_tlsext_host_name(stream.native_handle(), request.host.c_str()))
        co_return R::failure("cannot set the TLS host name");
    stream.set_verify_callback(asio::ssl::host_name_verification(request.host));
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(request.host, std::to_string(request.port),
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec) co_return R::failure(rec.message());
    auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(results, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return R::failure(describe(cec, timeout));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return R::failure(describe(hec, timeout));
    auto task = exchange(stream, request, timeout);
    co_return co_await std::move(task);
}

// On a strand of their own: the stream's deadline timer and its operations
// complete on whichever runtime thread is free. Every awaitable is named
// before it is awaited: GCC 12 destroys temporaries of a co_await twice.
asio::awaitable<std::optional<R>> optional_fetch(bool tls, Request request, std::string ca_file,
                                                 std::chrono::milliseconds timeout) {
    if (tls) {
        auto task = fetch_tls_here(std::move(request), std::move(ca_file), timeout);
        co_return co_await std::move(task);
    }
    auto task = fetch_here(std::move(request), timeout);
    co_return co_await std::move(task);
}

asio::awaitable<R> on_strand(bool tls, Request request, std::string ca_file, std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto task = optional_fetch(tls, std::move(request), std::move(ca_file), timeout);
    auto r = co_await asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
    co_return std::move(*r);
}

asio::awaitable<R> fetch(Request request, std::chrono::milliseconds timeout) {
    auto task = on_strand(false, std::move(request), std::string(), timeout);
    co_return co_await std::move(task);
}

asio::awaitable<R> fetch_tls(Request request, std::string ca_file, std::chrono::milliseconds timeout) {
    auto task = on_strand(true, std::move(request), std::move(ca_file), timeout);
    co_return co_await std::move(task);
}

}  // namespace device_manager::util::http
