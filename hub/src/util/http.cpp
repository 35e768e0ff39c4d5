#include "util/http.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "descriptors/asio.hpp"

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
    if (r.user_agent) req.set(bhttp::field::user_agent, "korva-hub");
    req.set(bhttp::field::connection, "close");
    for (const auto& [name, value] : r.headers) req.set(name, value);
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

Response take(bhttp::response_parser<bhttp::string_body>& parser) {
    auto res = parser.release();
    Response out;
    out.status = res.result_int();
    out.reason = std::string(res.reason());
    out.body = std::move(res.body());
    return out;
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
    co_return take(parser);
}

using Clock = std::chrono::steady_clock;

// How long the calling thread waits on a plain exchange's socket itself
// before the rest goes through the runtime. A loopback service answers well
// within it; a reply that waits in the runtime's reactor wakes two of its
// threads, which made a loopback exchange half as slow again.
std::atomic<std::chrono::microseconds::rep> blocking_window_us{2000};

beast::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

beast::error_code socket_error(int fd) {
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    return errno_code(err);
}

// Waits for `events` until `until`; false once it has passed. An error
// counts as ready: the next call on the socket reports it.
bool ready(int fd, short events, Clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        pollfd p{fd, events, 0};
        const int n = ::ppoll(&p, 1, &wait, nullptr);
        if (n > 0 || (n < 0 && errno != EINTR)) return true;
    }
}

// A non-blocking socket outside the runtime's reactor: once registered
// there, every reply would wake the reactor's thread as well.
struct FdStream {
    int fd;

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        return transfer(buffers, ec, [this](msghdr& m) { return ::recvmsg(fd, &m, 0); });
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
        return transfer(buffers, ec, [this](msghdr& m) { return ::sendmsg(fd, &m, MSG_NOSIGNAL); });
    }
    // Beast's stream concepts ask for the throwing forms too.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        return or_throw([&](beast::error_code& ec) { return read_some(buffers, ec); });
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        return or_throw([&](beast::error_code& ec) { return write_some(buffers, ec); });
    }

private:
    template <class Buffers, class Call>
    static std::size_t transfer(const Buffers& buffers, beast::error_code& ec, Call call) {
        std::array<iovec, 16> iov{};
        std::size_t count = 0, total = 0;
        for (auto i = asio::buffer_sequence_begin(buffers); i != asio::buffer_sequence_end(buffers) && count < iov.size();
             ++i) {
            const asio::const_buffer b(*i);
            iov[count++] = {const_cast<void*>(b.data()), b.size()};
            total += b.size();
        }
        msghdr m{};
        m.msg_iov = iov.data();
        m.msg_iovlen = count;
        for (;;) {
            const auto n = call(m);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ec = errno_code(errno);
                return 0;
            }
            ec = n == 0 && total > 0 ? beast::error_code(asio::error::eof) : beast::error_code();
            return static_cast<std::size_t>(n);
        }
    }
    template <class Call>
    static std::size_t or_throw(Call call) {
        beast::error_code ec;
        const auto n = call(ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
};

enum class Step { connect, write, read, done };

// One plain exchange. It outlives its caller while a deadline that has
// passed may still close its socket.
struct Plain {
    explicit Plain(const Request& r) : req(make(r)), sr(req) { parser.body_limit(max_body_bytes); }
    ~Plain() {
        if (fd >= 0) ::close(fd);
    }
    Plain(const Plain&) = delete;
    Plain& operator=(const Plain&) = delete;

    int fd = -1;  // until `socket` takes it
    std::optional<tcp::socket> socket;
    bhttp::request<bhttp::string_body> req;
    bhttp::request_serializer<bhttp::string_body> sr;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    bool timed_out = false;
};

// Runs the exchange on the calling thread for as long as the socket is
// ready by `until`; returns the step left waiting, or done.
Step run_until(Plain& x, Step step, Clock::time_point until, beast::error_code& ec) {
    FdStream stream{x.fd};
    if (step == Step::connect) {
        if (!ready(x.fd, POLLOUT, until)) return step;
        if ((ec = socket_error(x.fd))) return step;
        step = Step::write;
    }
    while (step == Step::write) {
        bhttp::write_some(stream, x.sr, ec);
        if (ec == asio::error::would_block) {
            ec = {};
            if (!ready(x.fd, POLLOUT, until)) return step;
        } else if (ec) {
            return step;
        } else if (x.sr.is_done()) {
            step = Step::read;
        }
    }
    while (step == Step::read) {
        if (!ready(x.fd, POLLIN, until)) return step;
        bhttp::read_some(stream, x.buffer, x.parser, ec);
        if (ec == asio::error::would_block) ec = {};
        else if (ec) return step;
        else if (x.parser.is_done()) step = Step::done;
    }
    return step;
}

// The rest of an exchange that kept the caller waiting too long, on a
// strand of its own with the deadline's timer, which closes the socket.
asio::awaitable<std::optional<R>> finish(std::shared_ptr<Plain> x, tcp protocol, Step step,
                                         Clock::time_point deadline, std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    beast::error_code ec;
    x->socket.emplace(ex);
    x->socket->assign(protocol, x->fd, ec);
    if (ec) co_return R::failure(describe(ec, timeout));
    x->fd = -1;
    asio::steady_timer timer(ex, deadline);
    timer.async_wait([x](const boost::system::error_code& e) {
        if (e) return;
        x->timed_out = true;
        boost::system::error_code ignored;
        x->socket->close(ignored);
    });
    const auto fail = [&](const beast::error_code& e) {
        return R::failure(x->timed_out ? timeout_text(timeout) : describe(e, timeout));
    };
    if (step == Step::connect) {
        auto wait = x->socket->async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        auto [wec] = co_await std::move(wait);
        if (wec || (wec = socket_error(x->socket->native_handle()))) co_return fail(wec);
    }
    if (step != Step::read) {
        auto write = bhttp::async_write(*x->socket, x->sr, asio::as_tuple(asio::use_awaitable));
        auto [wec, wn] = co_await std::move(write);
        (void)wn;
        if (wec) co_return fail(wec);
    }
    auto read = bhttp::async_read(*x->socket, x->buffer, x->parser, asio::as_tuple(asio::use_awaitable));
    auto [rec, rn] = co_await std::move(read);
    (void)rn;
    if (rec) co_return fail(rec);
    co_return take(x->parser);
}

// Runs `task` on a strand of its own: its deadline timer and its operations
// complete on whichever runtime thread is free. Every awaitable is named
// before it is awaited: GCC 12 destroys temporaries of a co_await twice.
asio::awaitable<R> on_strand(asio::awaitable<std::optional<R>> task) {
    auto ex = co_await asio::this_coro::executor;
    auto spawned = asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
    auto r = co_await std::move(spawned);
    co_return std::move(*r);
}

}  // namespace

std::chrono::microseconds set_blocking_window_for_test(std::chrono::microseconds window) {
    return std::chrono::microseconds(blocking_window_us.exchange(window.count(), std::memory_order_relaxed));
}

// Connect, send and the whole reply, bounded by one deadline.
asio::awaitable<R> fetch(Request request, std::chrono::milliseconds timeout) {
    boost::system::error_code aec;
    const auto address = asio::ip::make_address(request.host, aec);
    if (aec) co_return R::failure("invalid address " + request.host + ": " + aec.message());
    const tcp::endpoint endpoint(address, request.port);
    const auto deadline = Clock::now() + timeout;
    auto x = std::make_shared<Plain>(request);
    x->fd = descriptors::make_socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (x->fd < 0) co_return R::failure(errno_code(errno).message());
    auto step = Step::write;
    if (::connect(x->fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        if (errno != EINPROGRESS) co_return R::failure(errno_code(errno).message());
        step = Step::connect;
    }
    beast::error_code ec;
    const std::chrono::microseconds window{blocking_window_us.load(std::memory_order_relaxed)};
    step = run_until(*x, step, std::min(deadline, Clock::now() + window), ec);
    if (ec) co_return R::failure(describe(ec, timeout));
    if (step == Step::done) co_return take(x->parser);
    auto rest = on_strand(finish(x, endpoint.protocol(), step, deadline, timeout));
    co_return co_await std::move(rest);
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
    auto& lowest = beast::get_lowest_layer(stream);
    auto connecting = descriptors::connect_first(lowest, lowest.socket(), results);
    const auto cec = co_await std::move(connecting);
    if (cec) co_return R::failure(describe(cec, timeout));
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return R::failure(describe(hec, timeout));
    auto task = exchange(stream, request, timeout);
    co_return co_await std::move(task);
}

asio::awaitable<std::optional<R>> optional_fetch_tls(Request request, std::string ca_file,
                                                     std::chrono::milliseconds timeout) {
    auto task = fetch_tls_here(std::move(request), std::move(ca_file), timeout);
    co_return co_await std::move(task);
}

asio::awaitable<R> fetch_tls(Request request, std::string ca_file, std::chrono::milliseconds timeout) {
    auto task = on_strand(optional_fetch_tls(std::move(request), std::move(ca_file), timeout));
    co_return co_await std::move(task);
}

}  // namespace device_manager::util::http
