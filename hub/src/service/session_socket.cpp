#include "service/session_socket.hpp"

#include <atomic>
#include <charconv>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "descriptors/asio.hpp"

namespace device_manager::service::session_socket::detail {

// Marks a completion as the continuation of the work on hand: an operation
// that finishes at once (a send into an empty buffer, a read of data that
// already came) is then run next on this thread instead of waking another
// worker to run it.
template <class Handler>
struct Continuing {
    Handler handler;
    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler)(std::forward<Args>(args)...);
    }
    friend bool asio_handler_is_continuation(Continuing*) { return true; }
};

template <class Handler>
Continuing<std::decay_t<Handler>> continuing(Handler&& h) {
    return {std::forward<Handler>(h)};
}

}  // namespace device_manager::service::session_socket::detail

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, device_manager::service::session_socket::detail::Continuing<Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
    using Wrapped = device_manager::service::session_socket::detail::Continuing<Handler>;
    static typename Associator<Handler, DefaultCandidate>::type get(const Wrapped& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler);
    }
    static auto get(const Wrapped& h, const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};

namespace device_manager::service::session_socket {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Stream = websocket::stream<beast::tcp_stream>;
using boost::asio::redirect_error;
using boost::asio::use_awaitable;

constexpr std::size_t read_chunk = 64 * 1024;

class SteadyClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    Task<bool> sleep(std::chrono::nanoseconds d, StopWatch& stop) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
        const auto armed = stop.arm([&timer] { timer.cancel(); });
        if (stop.fired()) co_return true;
        boost::system::error_code ec;
        auto waiting = timer.async_wait(redirect_error(use_awaitable, ec));
        co_await std::move(waiting);
        co_return stop.fired();
    }
};

struct Address {
    std::string host;
    std::uint16_t port = 0;
    std::string target;
};

std::optional<Address> parse_url(std::string_view url) {
    constexpr std::string_view scheme = "ws://";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    const auto slash = url.find('/');
    const auto authority = url.substr(0, slash);
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Address a;
    a.host = std::string(authority.substr(0, colon));
    const auto digits = authority.substr(colon + 1);
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), a.port);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || a.port == 0) return std::nullopt;
    a.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    return a;
}

}  // namespace

Task<std::shared_ptr<StopWatch>> StopWatch::watch(std::shared_ptr<framework::OneShot> stop) {
    auto w = std::make_shared<StopWatch>(stop);
    auto watcher = [](std::shared_ptr<framework::OneShot> signal, std::weak_ptr<StopWatch> weak) -> Task<void> {
        auto waiting = signal->wait();
        co_await std::move(waiting);
        if (const auto watch = weak.lock()) watch->on_fired();
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, watcher(std::move(stop), w),
                          boost::asio::detached);
    co_return w;
}

std::shared_ptr<Clock> Clock::steady() { return std::make_shared<SteadyClock>(); }

// A read stays in flight across a stop: cancelling it would leave the stream
// unfit for the zero force and the closing handshake that follow. It runs as
// an operation of its own on the socket's strand and hands its message over
// through `result`. Its completion resumes the parked reader in place, as any
// completion resumes its coroutine, rather than through a post of its own.
struct SessionSocket::Impl : std::enable_shared_from_this<SessionSocket::Impl> {
    explicit Impl(const boost::asio::any_io_executor& ex) : ws(ex) {}

    // The reader parked on the read in flight. The operation owns it, so a
    // runtime that goes with the read pending takes the reader with it.
    struct Reader {
        template <class Handler>
        explicit Reader(Handler&& h)
            : executor(boost::asio::get_associated_executor(h)), handler(std::forward<Handler>(h)) {}
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };
    struct Pending {
        std::optional<Reader> reader;
    };

    Stream ws;
    beast::flat_buffer buffer;
    std::optional<Message> result;
    std::weak_ptr<Pending> pending;  // set while a read is in flight

    void start_read() {
        auto p = std::make_shared<Pending>();
        pending = p;
        read_some(std::move(p));
    }

    void read_some(std::shared_ptr<Pending> p) {
        // Piecewise, so that an oversized message ends the session at once
        // rather than after a closing handshake the peer may never answer.
        ws.async_read_some(buffer, read_chunk,
                           detail::continuing([self = shared_from_this(), p = std::move(p)](
                                                  boost::system::error_code ec, std::size_t) mutable {
                               self->on_read(ec, std::move(p));
                           }));
    }

    void on_read(boost::system::error_code ec, std::shared_ptr<Pending> p) {
        using Kind = Message::Kind;
        if (!ec && buffer.size() > max_message_bytes) ec = websocket::error::message_too_big;
        if (!ec && !ws.is_message_done()) {
            read_some(std::move(p));
            return;
        }
        Message m;
        if (ec == websocket::error::closed) m.kind = Kind::Closed;
        else if (ec == boost::asio::error::eof) m.kind = Kind::End;
        else if (ec) m = Message{Kind::Error, {}, ec.message()};
        else if (!ws.got_text()) m.kind = Kind::Binary;
        else {
            const auto data = buffer.cdata();
            m = Message{Kind::Text, std::string_view(static_cast<const char*>(data.data()), data.size()), {}};
        }
        result = std::move(m);
        pending.reset();
        if (p->reader) {
            auto reader = std::move(*p->reader);
            p->reader.reset();
            boost::asio::dispatch(reader.executor, std::move(reader.handler));
        }
    }
};

namespace {

Task<std::size_t> write_text(SessionSocket::Impl& impl, std::string_view text, boost::system::error_code& ec) {
    auto token = redirect_error(use_awaitable, ec);
    return boost::asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        [&impl](auto handler, boost::asio::const_buffer b) { impl.ws.async_write(b, detail::continuing(std::move(handler))); },
        token, boost::asio::buffer(text.data(), text.size()));
}

}  // namespace

SessionSocket::SessionSocket(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}
SessionSocket::~SessionSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(_impl->ws).socket().close(ignored);
}

Task<std::optional<std::string>> SessionSocket::send(std::string_view text) {
    boost::system::error_code ec;
    _impl->ws.text(true);
    auto writing = write_text(*_impl, text, ec);
    co_await std::move(writing);
    if (ec) co_return ec.message();
    co_return std::nullopt;
}

Task<SessionSocket::SendResult> SessionSocket::send(std::string_view text, StopWatch& stop) {
    using Kind = SendResult::Kind;
    if (stop.fired()) co_return SendResult{Kind::Stopped, {}};
    auto& tcp = beast::get_lowest_layer(_impl->ws);
    const auto armed = stop.arm([&tcp] { tcp.cancel(); });
    boost::system::error_code ec;
    _impl->ws.text(true);
    auto writing = write_text(*_impl, text, ec);
    co_await std::move(writing);
    if (stop.fired()) co_return SendResult{Kind::Stopped, {}};
    // The stream refuses writes once a read saw it end; that read's own
    // error is the one to report.
    if (ec == boost::asio::error::operation_aborted && !_impl->ws.is_open()) co_return SendResult{Kind::Ended, {}};
    if (ec) co_return SendResult{Kind::Failed, ec.message()};
    co_return SendResult{};
}

Task<SessionSocket::Message> SessionSocket::read(StopWatch& stop) {
    using Kind = Message::Kind;
    auto& impl = *_impl;
    if (stop.fired()) co_return Message{Kind::Stopped, {}, {}};
    if (impl.pending.expired() && !impl.result) {
        impl.buffer.clear();
        impl.start_read();
    }
    if (!impl.result) {
        // A stop wakes the reader and leaves the read running.
        const auto armed = stop.arm([&impl] {
            if (auto p = impl.pending.lock(); p && p->reader) {
                auto reader = std::move(*p->reader);
                p->reader.reset();
                boost::asio::post(reader.executor, std::move(reader.handler));
            }
        });
        auto parking = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [&impl](auto handler) {
                if (auto p = impl.pending.lock()) p->reader.emplace(std::move(handler));
                else framework::detail::complete_later(std::move(handler));
            },
            boost::asio::use_awaitable);
        co_await std::move(parking);
    }
    // A pending stop wins over a waiting message.
    if (stop.fired()) co_return Message{Kind::Stopped, {}, {}};
    if (!impl.result) co_return Message{Kind::Stopped, {}, {}};
    auto m = std::move(*impl.result);
    impl.result.reset();
    co_return m;
}

Task<void> SessionSocket::close() {
    boost::system::error_code ec;
    if (_impl->ws.is_open()) {
        auto closing = _impl->ws.async_close(websocket::close_code::normal, redirect_error(use_awaitable, ec));
        co_await std::move(closing);
    }
    beast::get_lowest_layer(_impl->ws).close();
}

Task<Connected> connect(std::string url, StopWatch& stop, std::chrono::milliseconds handshake_timeout) {
    const auto address = parse_url(url);
    if (!address) co_return Connected(std::string("invalid session address: ") + url);
    auto impl = std::make_shared<SessionSocket::Impl>(co_await boost::asio::this_coro::executor);
    auto& ws = impl->ws;
    auto& tcp = beast::get_lowest_layer(ws);
    const auto armed = stop.arm([&tcp] { tcp.cancel(); });
    if (stop.fired()) co_return Connected(Stopped{});

    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(address->host, ec);
    if (ec) co_return Connected("invalid session host: " + address->host);
    // A program the hub starts meanwhile (systemctl, pkexec) would otherwise
    // keep the connection open after the hub closed it, and the service would
    // keep the session for as long as that runs.
    descriptors::open_socket(tcp.socket(), ip.is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6(), ec);
    if (ec) co_return Connected(ec.message());
    const auto started = std::chrono::steady_clock::now();
    tcp.expires_after(handshake_timeout);
    auto connecting = tcp.async_connect(boost::asio::ip::tcp::endpoint(ip, address->port), redirect_error(use_awaitable, ec));
    co_await std::move(connecting);
    if (stop.fired()) co_return Connected(Stopped{});
    if (ec) co_return Connected(ec.message());
    tcp.expires_never();
    // Each side answers the other's one message: nothing may wait for more.
    tcp.socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    ec = {};

    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::max(std::chrono::milliseconds(1),
                                        handshake_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::steady_clock::now() - started));
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.read_message_max(0);  // the read loop enforces its own limit
    auto handshaking = ws.async_handshake(address->host + ":" + std::to_string(address->port), address->target,
                                          redirect_error(use_awaitable, ec));
    co_await std::move(handshaking);
    if (stop.fired()) co_return Connected(Stopped{});
    if (ec) co_return Connected(ec.message());
    co_return Connected(std::make_unique<SessionSocket>(std::move(impl)));
}

Task<Connected> connect(std::string url, StopWatch& stop, std::shared_ptr<Clock> clock,
                        std::chrono::milliseconds handshake_timeout) {
    // Either the caller's stop or the clock's limit aborts the attempt.
    auto abort = std::make_shared<framework::OneShot>();
    auto finished = std::make_shared<framework::OneShot>();
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    const auto armed = stop.arm([abort] { abort->fire(); });
    if (stop.fired()) co_return Connected(Stopped{});
    auto limit = [](std::shared_ptr<Clock> clock, std::chrono::milliseconds d, std::shared_ptr<framework::OneShot> finished,
                    std::shared_ptr<framework::OneShot> abort,
                    std::shared_ptr<std::atomic<bool>> timed_out) -> Task<void> {
        auto watching = StopWatch::watch(finished);
        auto watch = co_await std::move(watching);
        auto sleeping = clock->sleep(d, *watch);
        if (co_await std::move(sleeping)) co_return;
        timed_out->store(true);
        abort->fire();
    };
    const auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, limit(std::move(clock), handshake_timeout, finished, abort, timed_out),
                          boost::asio::detached);
    auto watching = StopWatch::watch(abort);
    auto watch = co_await std::move(watching);
    auto connecting = connect(std::move(url), *watch, handshake_timeout);
    auto r = co_await std::move(connecting);
    finished->fire();
    // Ends the watch of the abort too: its watcher would otherwise wait on it for good.
    const bool stopped = stop.fired();
    abort->fire();
    if (stopped) co_return Connected(Stopped{});
    if (stop.fired()) co_return Connected(Stopped{});
    if (timed_out->load()) co_return Connected(std::string(handshake_timed_out));
    co_return r;
}

}  // namespace device_manager::service::session_socket
