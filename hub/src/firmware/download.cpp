#include "firmware/download.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "descriptors/asio.hpp"

#ifndef KORVA_FIRMWARE_CA
#define KORVA_FIRMWARE_CA ""
#endif

namespace device_manager::firmware::download {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::mutex settings_mutex;
Settings& process_settings() {
    static Settings s = [] {
        Settings d;
        d.extra_ca_file = KORVA_FIRMWARE_CA;
        return d;
    }();
    return s;
}

std::string size_text(std::size_t bytes) {
    if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

struct Answer {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::string> location;  // of a redirect
};
using Exchanged = std::variant<Answer, Failure>;

std::string describe(const beast::error_code& ec, const Settings& s, const char* waiting) {
    if (ec == beast::error::timeout) return std::string(waiting) + " timed out";
    if (ec == bhttp::error::body_limit) return "firmware archive larger than " + size_text(s.max_body);
    return ec.message();
}

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string host_field(const Url& u) {
    const auto host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    if (u.port == (u.tls ? 443 : 80)) return host;
    return host + ":" + std::to_string(u.port);
}

std::string origin(const Url& u) { return (u.tls ? "https://" : "http://") + host_field(u); }

// Where a redirect's Location points from `from`.
std::string follow(const Url& from, std::string_view location) {
    if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
    if (location.starts_with("//")) return (from.tls ? "https:" : "http:") + std::string(location);
    if (location.starts_with('/')) return origin(from) + std::string(location);
    auto base = from.target.substr(0, from.target.find('?'));
    base = base.substr(0, base.rfind('/') + 1);
    return origin(from) + base + std::string(location);
}

asio::awaitable<Expected<std::vector<tcp::endpoint>>> resolve(const Url& u, const Settings& s) {
    using R = Expected<std::vector<tcp::endpoint>>;
    std::vector<tcp::endpoint> out;
    boost::system::error_code ec;
    if (const auto literal = asio::ip::make_address(u.host, ec); !ec) {
        out.emplace_back(literal, u.port);
    } else if (s.resolver) {
        auto addresses = s.resolver(u.host);
        if (!addresses) co_return R::failure(addresses.error());
        for (const auto& a : *addresses) {
            const auto address = asio::ip::make_address(a, ec);
            if (!ec) out.emplace_back(address, u.port);
        }
    } else {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto resolving = resolver.async_resolve(u.host, std::to_string(u.port), asio::as_tuple(asio::use_awaitable));
        auto [rec, results] = co_await std::move(resolving);
        if (rec) co_return R::failure("cannot resolve " + u.host + ": " + rec.message());
        for (const auto& r : results) out.push_back(r.endpoint());
    }
    // Plain http stays on this machine whatever a name resolves to.
    if (!u.tls) std::erase_if(out, [](const tcp::endpoint& e) { return !e.address().is_loopback(); });
    if (out.empty()) co_return R::failure(u.tls ? "no address for " + u.host : std::string(plain_http_refused));
    co_return out;
}

template <class Stream>
asio::awaitable<Exchanged> request(Stream& stream, const Url& u, const Settings& s) {
    auto& socket = beast::get_lowest_layer(stream);
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, u.target, 11};
    req.set(bhttp::field::host, host_field(u));
    req.set(bhttp::field::user_agent, "korva-hub");
    req.set(bhttp::field::connection, "close");
    socket.expires_after(s.idle_timeout);
    auto writing = bhttp::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    auto [wec, wn] = co_await std::move(writing);
    (void)wn;
    if (wec) co_return Failure{std::nullopt, describe(wec, s, "sending the request")};

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(s.max_body);
    socket.expires_after(s.idle_timeout);
    auto heading = bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto [hec, hn] = co_await std::move(heading);
    (void)hn;
    const auto status_now = [&]() -> std::optional<std::uint16_t> {
        if (!parser.is_header_done()) return std::nullopt;
        return static_cast<std::uint16_t>(parser.get().result_int());
    };
    if (hec) co_return Failure{status_now(), describe(hec, s, "waiting for the answer")};
    const auto status = *status_now();
    if (is_redirect(status)) {
        const auto location = parser.get()[bhttp::field::location];
        if (!location.empty()) co_return Answer{status, {}, std::string(location)};
    }
    // Every read is bounded by the silence limit alone: a large image on a
    // slow link may take as long as it needs.
    while (!parser.is_done()) {
        socket.expires_after(s.idle_timeout);
        auto reading = bhttp::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        auto [rec, rn] = co_await std::move(reading);
        (void)rn;
        if (rec) co_return Failure{status, describe(rec, s, "reading the body")};
    }
    socket.expires_never();
    co_return Answer{status, std::move(parser.get().body()), std::nullopt};
}

asio::awaitable<Exchanged> exchange(const Url& u, const Settings& s) {
    auto ex = co_await asio::this_coro::executor;
    auto resolving = resolve(u, s);
    auto endpoints = co_await std::move(resolving);
    if (!endpoints) co_return Failure{std::nullopt, endpoints.error()};
    if (!u.tls) {
        beast::tcp_stream stream(ex);
        stream.expires_after(s.connect_timeout);
        auto connecting = descriptors::connect_first(stream, stream.socket(), *endpoints);
        const auto cec = co_await std::move(connecting);
        if (cec) co_return Failure{std::nullopt, describe(cec, s, "connecting")};
        auto asking = request(stream, u, s);
        co_return co_await std::move(asking);
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (!ec && !s.extra_ca_file.empty()) ctx.load_verify_file(s.extra_ca_file, ec);
    if (ec) co_return Failure{std::nullopt, "cannot load trust roots: " + ec.message()};
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
    boost::system::error_code literal;
    asio::ip::make_address(u.host, literal);
    // Server names go out for names only, never for address literals.
    if (literal && !SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str()))
        co_return Failure{std::nullopt, "cannot set the TLS host name"};
    stream.set_verify_callback(asio::ssl::host_name_verification(u.host));
    auto& socket = beast::get_lowest_layer(stream);
    socket.expires_after(s.connect_timeout);
    auto connecting = descriptors::connect_first(socket, socket.socket(), *endpoints);
    const auto cec = co_await std::move(connecting);
    if (cec) co_return Failure{std::nullopt, describe(cec, s, "connecting")};
    auto shaking = stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    auto [hec] = co_await std::move(shaking);
    if (hec) co_return Failure{std::nullopt, "TLS handshake failed: " + describe(hec, s, "connecting")};
    auto asking = request(stream, u, s);
    co_return co_await std::move(asking);
}

asio::awaitable<Outcome> get_here(std::string url, Settings s) {
    std::optional<std::uint16_t> last_status;
    for (int redirects = 0;; ++redirects) {
        auto u = parse_url(url);
        if (!u) co_return Failure{last_status, u.error()};
        auto exchanging = exchange(*u, s);
        auto answer = co_await std::move(exchanging);
        if (auto* f = std::get_if<Failure>(&answer)) co_return std::move(*f);
        auto& a = std::get<Answer>(answer);
        if (!a.location) co_return Reply{a.status, std::move(a.body)};
        last_status = a.status;
        if (redirects == s.max_redirects)
            co_return Failure{a.status, "more than " + std::to_string(s.max_redirects) + " redirects"};
        auto next = follow(*u, *a.location);
        if (u->tls && next.starts_with("http://")) co_return Failure{a.status, "redirect from https to http refused"};
        url = std::move(next);
    }
}

}  // namespace

Settings default_settings() {
    std::lock_guard l(settings_mutex);
    return process_settings();
}

Settings set_default_settings_for_test(Settings settings) {
    std::lock_guard l(settings_mutex);
    return std::exchange(process_settings(), std::move(settings));
}

// On a strand of its own: a stream's time limit closes its socket from a
// timer that must not race the operation it ends.
framework::Task<Outcome> get(std::string url, Settings settings) {
    auto ex = co_await asio::this_coro::executor;
    auto spawned = asio::co_spawn(asio::make_strand(ex), get_here(std::move(url), std::move(settings)),
                                  asio::use_awaitable);
    co_return co_await std::move(spawned);
}

framework::Task<Outcome> fetch_archive(std::string url, Settings settings) {
    auto getting = get(std::move(url), std::move(settings));
    auto outcome = co_await std::move(getting);
    auto* reply = std::get_if<Reply>(&outcome);
    if (!reply) co_return outcome;
    if (reply->status >= 400 && reply->status < 600) {
        const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(reply->status));
        co_return Failure{reply->status, "HTTP status " + std::to_string(reply->status) +
                                             (reason.empty() ? "" : " " + std::string(reason))};
    }
    if (reply->body.empty()) co_return Failure{reply->status, "empty firmware archive"};
    co_return outcome;
}

}  // namespace device_manager::firmware::download
