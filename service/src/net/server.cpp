#include "net/server.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.hpp"
#include "net/listener.hpp"
#include "net/origin_policy.hpp"
#include "net/static_files.hpp"
#include "net/url.hpp"

namespace korva::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using executor_type = asio::io_context::executor_type;
// Sockets and streams bound to the port's own executor: no type-erased
// executor is copied and destroyed in every read and write.
using port_socket = asio::basic_stream_socket<tcp, executor_type>;
using port_stream = beast::basic_stream<tcp, executor_type, beast::unlimited_rate_policy>;

namespace {

constexpr std::string_view k_default_allow_methods = "OPTIONS, HEAD, GET, POST, PUT, DELETE, PATCH";
constexpr std::string_view k_default_allow_headers = "Content-Type";

std::string peer_text(const port_socket& socket) {
    beast::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) return {};
    auto address = ep.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
    return fmt::format("{}:{}", address.to_string(), ep.port());
}


// The parts of a parsed request that routes and WebSocket services see.
bool fill_request(http_request& out, const bhttp::request<bhttp::string_body>& in,
                  std::vector<std::string>& segments) {
    out.method = std::string(in.method_string());
    out.target = std::string(in.target());
    const auto [path, query] = split_target(out.target);
    out.path = std::string(path);
    out.query = std::string(query);
    out.headers.clear();
    for (const auto& field : in)
        out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    out.params.clear();
    return split_path(out.path, segments) && parse_query(out.query, out.params);
}

// A body ends by its length or by its last chunk, never by anything else
// (the parser reads a body whose last coding is not chunked by its
// Content-Length, or as no body at all), and Host and Origin are given once:
// the checks read only the first of each.
bool framing_sound(const bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& req = parser.get();
    if (req.count(bhttp::field::host) > 1 || req.count(bhttp::field::origin) > 1) return false;
    // The parser is chunked only for a final "chunked" without a Content-Length.
    return req.count(bhttp::field::transfer_encoding) == 0 || parser.chunked();
}

}  // namespace

// A connection as the server sees it, on the port's thread.
class session_base {
public:
    virtual ~session_base() = default;
    // Server stop: end the connection gracefully.
    virtual void shutdown() = 0;
    // Server stop, grace period over: close the socket.
    virtual void force_close() = 0;
    // After the port's thread ended: no more posts to it from other threads.
    virtual void detach() = 0;
};

struct server_impl {
    explicit server_impl(server_options o) : options(std::move(o)) {}
    // Handlers still queued die with the context, after the timers: from here
    // on, a session that goes only leaves the set.
    ~server_impl() { destroying = true; }

    void on_session_gone(session_base* s);

    server_options options;
    std::uint16_t bound_port = 0;
    bool running = false;
    // Touched on the port's thread only (and by stop() after the join).
    std::unordered_set<session_base*> sessions;
    bool stopping = false;
    bool destroying = false;

    asio::io_context ioc{1};
    listener listen{ioc, options.accept_retry};
    asio::steady_timer stop_timer{ioc};
    std::optional<asio::executor_work_guard<executor_type>> work;
    std::thread thread;
};

void server_impl::on_session_gone(session_base* s) {
    sessions.erase(s);
    if (!destroying && stopping && sessions.empty()) stop_timer.cancel();
}

// ---------------------------------------------------------------------------
// WebSocket

class ws_session;

// The channel handed to the service: the send queue, shared with any thread.
class ws_link final : public ws_channel {
public:
    ws_link(std::uint32_t id, std::string peer, executor_type ex, std::size_t limit)
        : ws_channel(id, std::move(peer)), _ex(ex), _limit(limit) {}

    bool send(std::string_view text) override;
    bool send_buffer(std::string& text) override;
    bool close(std::uint16_t code, std::string_view reason) override;
    bool is_open() const noexcept override {
        std::lock_guard lock(_mutex);
        return _open;
    }
    std::size_t queued_bytes() const noexcept override {
        std::lock_guard lock(_mutex);
        return _queued;
    }

    struct item {
        std::string text;  // the message, or the close reason
        bool close = false;
        std::uint16_t code = 0;
    };

    // The port's thread: the next item to write, swapped into `into`, once
    // `written` bytes of the last one are out.
    bool take(std::string& into, bool& is_close, std::uint16_t& code, std::size_t written = 0);
    void written(std::size_t n) {
        std::lock_guard lock(_mutex);
        _queued -= std::min(_queued, n);
    }
    void stop_writing() {
        std::lock_guard lock(_mutex);
        _open = false;
        _writing = false;
        _count = 0;
    }
    void detach() {
        std::lock_guard lock(_mutex);
        _open = false;
        _attached = false;
    }
    bool accepting() const {
        std::lock_guard lock(_mutex);
        return _open;
    }
    void bind(const std::shared_ptr<ws_session>& s) { _session = s; }
    // The port's thread, once the handshake's reply is written: what was
    // queued while it was held starts out.
    void release();

private:
    // Under the mutex.
    item& push_slot();
    void push(std::string_view text, bool close, std::uint16_t code);
    // Queues `text` unless the limit is reached; a peer over it is closed.
    template <class Queue>
    bool send_with(std::size_t size, Queue queue);
    bool schedule_locked(bool& run_here);
    void run_here();

    mutable std::mutex _mutex;
    executor_type _ex;
    std::weak_ptr<ws_session> _session;
    std::size_t _limit;
    std::vector<item> _ring;  // slots keep their buffers for reuse
    std::size_t _head = 0;
    std::size_t _count = 0;
    std::size_t _queued = 0;
    bool _writing = false;
    bool _open = true;
    bool _attached = true;
    // The service has the channel before its 101 goes out, so that a client
    // that has its 101 misses nothing sent after; frames wait for that reply.
    bool _held = true;
};

class ws_session final : public session_base, public std::enable_shared_from_this<ws_session> {
public:
    ws_session(server_impl& srv, port_socket&& socket, std::string peer)
        : _srv(srv),
          _ws(std::move(socket)),
          _link(std::make_shared<ws_link>(next_channel_id(), std::move(peer),
                                          srv.ioc.get_executor(), srv.options.send_queue_limit)),
          _force_timer(srv.ioc) {
        _srv.sessions.insert(this);
    }
    ~ws_session() override {
        _link->detach();
        _srv.on_session_gone(this);
    }

    void start(bhttp::request<bhttp::string_body>&& upgrade, http_request&& request) {
        _link->bind(shared_from_this());
        _upgrade = std::move(upgrade);
        _request = std::move(request);
        websocket::stream_base::timeout t{};
        t.handshake_timeout = _srv.options.header_timeout;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        _ws.set_option(t);
        _ws.read_message_max(_srv.options.message_limit);
        _ws.auto_fragment(false);
        // Beast decorates the reply it is about to write, refusals too.
        _ws.set_option(websocket::stream_base::decorator([this](websocket::response_type& reply) {
            if (reply.result() == bhttp::status::switching_protocols) open();
        }));
        _ws.async_accept(_upgrade, [self = shared_from_this()](beast::error_code ec) {
            self->on_accept(ec);
        });
    }

    // `written`: the bytes of the frame just written, counted off the queue.
    void start_write(std::size_t written = 0);
    void on_closed(beast::error_code ec) {
        if (ec) force_close();
        _link->stop_writing();
        if (!_reading) finish();
    }
    void arm_force_close() {
        _force_timer.expires_after(_srv.options.close_timeout);
        _force_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->force_close();
        });
    }

    void shutdown() override {
        if (!_accepted) {
            force_close();
            return;
        }
        _link->close(1001, "");
    }
    void force_close() override {
        beast::error_code ec;
        _ws.next_layer().close(ec);
    }
    void detach() override { _link->detach(); }

private:
    void open() {
        _opened = true;
        const auto& svc = *_srv.options.websocket;
        try {
            if (svc.on_open) svc.on_open(_link, _request);
        } catch (const std::exception& e) {
            KORVA_ERROR("[ws #{}] open callback threw: {}", _link->id(), e.what());
            _link->close(1011, "");
        } catch (...) {
            KORVA_ERROR("[ws #{}] open callback threw", _link->id());
            _link->close(1011, "");
        }
    }

    void on_accept(beast::error_code ec) {
        if (ec) {
            // A channel the service has opened gets its on_close.
            if (_opened) return finish();
            return force_close();
        }
        _accepted = true;
        _link->release();
        // A channel closed at open needs no reader: the close does its own reading.
        if (_link->accepting()) do_read();
    }

    void do_read() {
        _reading = true;
        _ws.async_read(_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        _reading = false;
        if (ec) return finish();
        const auto data = _buffer.cdata();
        const std::string_view message(static_cast<const char*>(data.data()), data.size());
        const auto& svc = *_srv.options.websocket;
        if (svc.on_message && _link->accepting()) {
            try {
                svc.on_message(_link, message);
            } catch (const std::exception& e) {
                KORVA_ERROR("[ws #{}] message callback threw: {}", _link->id(), e.what());
                _link->close(1011, "");
            } catch (...) {
                KORVA_ERROR("[ws #{}] message callback threw", _link->id());
                _link->close(1011, "");
            }
        }
        _buffer.consume(_buffer.size());
        do_read();
    }

    void finish() {
        if (_finished) return;
        _finished = true;
        _link->detach();
        _force_timer.cancel();
        force_close();
        const auto& svc = *_srv.options.websocket;
        if (_opened && svc.on_close) {
            try {
                svc.on_close(_link);
            } catch (const std::exception& e) {
                KORVA_ERROR("[ws #{}] close callback threw: {}", _link->id(), e.what());
            } catch (...) {
                KORVA_ERROR("[ws #{}] close callback threw", _link->id());
            }
        }
    }

    server_impl& _srv;
    // The bare socket: the WebSocket stream keeps its own handshake and close
    // timeouts, and the session needs no other.
    websocket::stream<port_socket> _ws;
    std::shared_ptr<ws_link> _link;
    asio::steady_timer _force_timer;
    beast::flat_buffer _buffer;
    std::string _current;  // the frame being written
    bhttp::request<bhttp::string_body> _upgrade;
    http_request _request;
    bool _opened = false;
    bool _accepted = false;
    bool _finished = false;
    bool _reading = false;
};

ws_link::item& ws_link::push_slot() {
    if (_count == _ring.size()) {
        std::vector<item> grown(std::max<std::size_t>(4, _ring.size() * 2));
        for (std::size_t i = 0; i < _count; ++i)
            grown[i] = std::move(_ring[(_head + i) % _ring.size()]);
        _ring = std::move(grown);
        _head = 0;
    }
    auto& slot = _ring[(_head + _count) % _ring.size()];
    ++_count;
    return slot;
}

void ws_link::push(std::string_view text, bool close, std::uint16_t code) {
    auto& slot = push_slot();
    slot.text.assign(text.data(), text.size());
    slot.close = close;
    slot.code = code;
}

// Under the mutex: whether a writer must be started, and where.
bool ws_link::schedule_locked(bool& here) {
    if (_writing || !_attached || _held) return false;
    _writing = true;
    here = _ex.running_in_this_thread();
    if (!here) {
        // Posted under the mutex, so never after detach() (the context may be gone then).
        asio::post(_ex, [w = _session] {
            if (auto s = w.lock()) s->start_write();
        });
    }
    return true;
}

void ws_link::release() {
    bool here = false;
    {
        std::lock_guard lock(_mutex);
        _held = false;
        if (_count == 0 || !schedule_locked(here)) return;
    }
    if (here) run_here();
}

void ws_link::run_here() {
    if (auto s = _session.lock()) s->start_write();
}

template <class Queue>
bool ws_link::send_with(std::size_t size, Queue queue) {
    bool here = false;
    bool overflow = false;
    {
        std::lock_guard lock(_mutex);
        if (!_open) return false;
        if (_queued + size > _limit) {
            // A peer that stopped reading: drop what waits and close it.
            overflow = true;
            _open = false;
            _count = 0;
            _queued = 0;
            push("", true, 1008);
        } else {
            queue();
            _queued += size;
        }
        if (!schedule_locked(here)) here = false;
        if (overflow && _attached)
            asio::post(_ex, [w = _session] {
                if (auto s = w.lock()) s->arm_force_close();
            });
    }
    if (here) run_here();
    if (overflow) {
        KORVA_WARNING("[ws #{}] peer {} is not reading: more than {} bytes queued, closing (1008)",
                      id(), peer(), _limit);
        return false;
    }
    return true;
}

bool ws_link::send(std::string_view text) {
    return send_with(text.size(), [&] { push(text, false, 0); });
}

bool ws_link::send_buffer(std::string& text) {
    return send_with(text.size(), [&] {
        auto& slot = push_slot();
        std::swap(slot.text, text);
        text.clear();
        slot.close = false;
        slot.code = 0;
    });
}

bool ws_link::close(std::uint16_t code, std::string_view reason) {
    bool here = false;
    {
        std::lock_guard lock(_mutex);
        if (!_open) return false;
        _open = false;
        // A close reason is at most 123 bytes.
        push(reason.substr(0, 123), true, code);
        if (!schedule_locked(here)) here = false;
    }
    if (here) run_here();
    return true;
}

bool ws_link::take(std::string& into, bool& is_close, std::uint16_t& code, std::size_t written) {
    std::lock_guard lock(_mutex);
    _queued -= std::min(_queued, written);
    if (_count == 0) {
        _writing = false;
        return false;
    }
    auto& slot = _ring[_head];
    std::swap(into, slot.text);
    is_close = slot.close;
    code = slot.code;
    _head = (_head + 1) % _ring.size();
    --_count;
    return true;
}

void ws_session::start_write(std::size_t written) {
    bool is_close = false;
    std::uint16_t code = 0;
    if (_finished) return _link->written(written);
    if (!_link->take(_current, is_close, code, written)) return;
    if (is_close) {
        // With a read pending, Beast's close and read wait on each other until
        // the closing timeout, so that timeout is kept short.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = _srv.options.close_timeout;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        _ws.set_option(t);
        _ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), _current),
                        [self = shared_from_this()](beast::error_code ec) { self->on_closed(ec); });
        return;
    }
    _ws.text(true);
    _ws.async_write(asio::buffer(_current),
                    [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                        if (ec) {
                            self->_link->written(n);
                            self->_link->stop_writing();
                            self->force_close();
                            return;
                        }
                        self->start_write(n);
                    });
}

// ---------------------------------------------------------------------------
// HTTP

class http_session;

class http_sink final : public reply_sink {
public:
    explicit http_sink(executor_type ex) : _ex(ex) {}
    void bind(const std::shared_ptr<http_session>& s) { _session = s; }
    bool deliver(std::shared_ptr<http_context> context) override;
    void detach() {
        std::lock_guard lock(_mutex);
        _attached = false;
    }

private:
    std::mutex _mutex;
    executor_type _ex;
    std::weak_ptr<http_session> _session;
    bool _attached = true;
};

class http_session final : public session_base, public std::enable_shared_from_this<http_session> {
public:
    http_session(server_impl& srv, port_socket&& socket)
        : _srv(srv),
          _peer(peer_text(socket)),
          _stream(std::move(socket)),
          _sink(std::make_shared<http_sink>(srv.ioc.get_executor())),
          _wait(srv.ioc) {
        _srv.sessions.insert(this);
    }
    ~http_session() override {
        _sink->detach();
        if (!_moved) _srv.on_session_gone(this);
    }

    void start() {
        _sink->bind(shared_from_this());
        read_request();
    }

    void send_reply(const std::shared_ptr<http_context>& ctx) {
        if (ctx != _pending) return;
        _pending.reset();
        _wait.cancel();
        write_response(ctx->response, !_keep_alive);
    }

    void shutdown() override {
        _stopping = true;
        force_close();
    }
    void force_close() override {
        beast::error_code ec;
        _stream.socket().close(ec);
        _wait.cancel();
    }
    void detach() override { _sink->detach(); }

private:
    const server_options& opt() const { return _srv.options; }

    void read_request() {
        if (_stopping) return force_close();
        if (_buffer.size() == 0) {
            // Idle until the next request's first byte; its header has its own limit.
            _stream.expires_after(opt().idle_timeout);
            _stream.async_read_some(_buffer.prepare(4096),
                                    [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                        if (ec) return self->force_close();
                                        self->_buffer.commit(n);
                                        self->read_header();
                                    });
            return;
        }
        read_header();
    }

    void read_header() {
        _parser.emplace();
        _parser->header_limit(static_cast<std::uint32_t>(opt().header_limit));
        _parser->body_limit(boost::none);  // checked once the header is in
        _origin.clear();
        _has_origin = false;
        _keep_alive = false;
        _head = false;
        _stream.expires_after(opt().header_timeout);
        bhttp::async_read_header(_stream, _buffer, *_parser,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     self->on_header(ec);
                                 });
    }

    void on_header(beast::error_code ec) {
        if (!ec) return handle_header();
        if (ec == bhttp::error::header_limit) return fail(431);
        if (ec == bhttp::error::end_of_stream) return force_close();
        // Malformed, or cut off by a half-close: the client may still read.
        if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
            return fail(400);
        force_close();
    }

    void handle_header() {
        auto& req = _parser->get();
        _keep_alive = req.keep_alive();
        // Every reply from here on, refusals included, knows it answers a HEAD.
        _head = req.method() == bhttp::verb::head;
        // Framing in doubt: whatever relays the request may read it otherwise.
        if (!framing_sound(*_parser)) return fail(400);
        if (auto it = req.find(bhttp::field::origin); it != req.end()) {
            _has_origin = true;
            _origin = std::string(it->value());
        }
        const std::string_view method = req.method_string();
        const std::string_view path = split_target(req.target()).first;

        const auto host = req.find(bhttp::field::host);
        const bool has_host = host != req.end();
        const std::string_view host_value = has_host ? std::string_view(host->value()) : "";
        if (!host_allowed(has_host, host_value, opt().host)) {
            warn_refused("Host", method, path, host_value);
            return reply_now(403, error_body("Host not allowed"));
        }
        if (req.method() == bhttp::verb::options) return reply_preflight();

        const bool upgrade = opt().websocket != nullptr && websocket::is_upgrade(req);
        if (_has_origin && (upgrade || origin_checked_method(method))) {
            const auto allowed = s_allowed_origins.load();
            if (!origin_allowed(_origin, opt().host, *allowed)) {
                warn_refused("Origin", method, path, _origin);
                return reply_now(403, error_body("Origin not allowed"));
            }
        }
        if (upgrade) return start_websocket();

        if (!_parser->is_done()) {
            const auto length = _parser->content_length();
            if (length && *length > opt().body_limit) return fail(413);
            if (equals_ignoring_case(req[bhttp::field::expect], "100-continue")) {
                static constexpr std::string_view k_continue = "HTTP/1.1 100 Continue\r\n\r\n";
                asio::async_write(_stream, asio::buffer(k_continue.data(), k_continue.size()),
                                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                      if (ec) return self->force_close();
                                      self->read_body();
                                  });
                return;
            }
            return read_body();
        }
        dispatch();
    }

    void read_body() {
        _parser->body_limit(opt().body_limit);
        _stream.expires_after(opt().header_timeout);
        bhttp::async_read(_stream, _buffer, *_parser,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec == bhttp::error::body_limit) return self->fail(413);
                              if (ec == beast::error::timeout || ec == asio::error::operation_aborted)
                                  return self->force_close();
                              if (ec) return self->fail(400);
                              self->dispatch();
                          });
    }

    void start_websocket() {
        http_request request;
        if (!fill_request(request, _parser->get(), _segments)) return fail(400);
        request.peer = _peer;
        auto ws = std::make_shared<ws_session>(_srv, _stream.release_socket(), _peer);
        // The WebSocket session owns the socket from here.
        _moved = true;
        _srv.on_session_gone(this);
        ws->start(_parser->release(), std::move(request));
    }

    void dispatch() {
        auto ctx = std::make_shared<http_context>(_sink);
        auto& request = ctx->request;
        const bool parsed = fill_request(request, _parser->get(), _segments);
        request.body = std::move(_parser->get().body());
        request.peer = _peer;
        _pending = ctx;
        if (!parsed) {
            // A broken escape or NUL in the target.
            ctx->response.status = 400;
            ctx->response.content_type = "application/json";
            ctx->response.body = error_body(reason_phrase(400));
            ctx->end();
            return wait_reply();
        }

        if (const http_handler* handler =
                opt().http->routes.find(request.method, _segments, request.params)) {
            try {
                const int status = (*handler)(ctx);
                if (status != deferred_reply && !ctx->ended()) {
                    if (status >= 100 && status <= 599) ctx->response.status = status;
                    ctx->end();
                }
            } catch (const std::exception& e) {
                KORVA_ERROR("[http] handler of {} {} threw: {}", request.method, request.path,
                            e.what());
                internal_error(ctx);
            } catch (...) {
                KORVA_ERROR("[http] handler of {} {} threw", request.method, request.path);
                internal_error(ctx);
            }
        } else if (request.method == "GET" || request.method == "HEAD") {
            auto file = load_static_file(opt().http->document_root, request.path);
            auto& res = ctx->response;
            res.status = file.status;
            if (file.status == 200) {
                res.content_type = std::move(file.content_type);
                res.body = std::move(file.body);
            } else {
                res.content_type = "application/json";
                res.body = error_body(reason_phrase(file.status));
            }
            ctx->end();
        } else {
            ctx->response.status = 501;
            ctx->response.content_type = "application/json";
            ctx->response.body = error_body(reason_phrase(501));
            ctx->end();
        }
        wait_reply();
    }

    static void internal_error(const std::shared_ptr<http_context>& ctx) {
        if (ctx->ended()) return;
        ctx->response = http_response{};
        ctx->response.status = 500;
        ctx->response.content_type = "application/json";
        ctx->response.body = error_body(reason_phrase(500));
        ctx->end();
    }

    // Holds the connection until the reply is ended, here or on another thread.
    void wait_reply() {
        if (!_pending || _pending->ended()) return;
        _wait.expires_at(asio::steady_timer::time_point::max());
        _wait.async_wait([self = shared_from_this()](beast::error_code) {
            if (self->_pending && self->_stopping) self->force_close();
        });
    }

    void reply_preflight() {
        const auto& req = _parser->get();
        http_response res;
        res.status = 204;
        const std::string_view method = req["Access-Control-Request-Method"];
        const std::string_view headers = req["Access-Control-Request-Headers"];
        res.headers.push_back({"Access-Control-Allow-Methods",
                               std::string(method.empty() ? k_default_allow_methods : method)});
        res.headers.push_back({"Access-Control-Allow-Headers",
                               std::string(headers.empty() ? k_default_allow_headers : headers)});
        write_response(res, !_keep_alive || !_parser->is_done());
    }

    // A reply before the body was read: the connection closes when a body follows.
    void reply_now(int status, std::string body) {
        http_response res;
        res.status = status;
        res.content_type = "application/json";
        res.body = std::move(body);
        write_response(res, !_keep_alive || !_parser->is_done());
    }

    // Unreadable input: answer and close.
    void fail(int status) {
        http_response res;
        res.status = status;
        res.content_type = "application/json";
        res.body = error_body(reason_phrase(status));
        write_response(res, true);
    }

    void write_response(http_response& r, bool close) {
        _response = {};
        _response.version(11);
        const int status = r.status >= 100 && r.status <= 599 ? r.status : 500;
        _response.result(static_cast<unsigned>(status));
        if (!r.content_type.empty()) _response.set(bhttp::field::content_type, r.content_type);
        _response.set(bhttp::field::access_control_allow_origin,
                      _has_origin ? std::string_view(_origin) : std::string_view("*"));
        for (const auto& h : r.headers) _response.insert(h.name, h.value);
        _response.keep_alive(!close);
        if (status == 204 || status == 304 || status < 200) {
            // No body, no length.
        } else if (_head) {
            _response.content_length(r.body.size());
        } else {
            _response.body() = std::move(r.body);
            _response.prepare_payload();
        }
        _head = false;
        _stream.expires_after(opt().idle_timeout);
        bhttp::async_write(_stream, _response,
                           [self = shared_from_this(), close](beast::error_code ec, std::size_t) {
                               if (ec) return self->force_close();
                               if (close) {
                                   beast::error_code ignored;
                                   self->_stream.socket().shutdown(tcp::socket::shutdown_send,
                                                                   ignored);
                                   return self->linger_close();
                               }
                               self->read_request();
                           });
    }

    // After the reply, read what the client still sends until it closes, so
    // that the reply is not lost to a reset.
    void linger_close() {
        _stream.expires_after(std::chrono::seconds(1));
        _buffer.consume(_buffer.size());
        _stream.async_read_some(_buffer.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->force_close();
                                    self->linger_close();
                                });
    }

    server_impl& _srv;
    std::string _peer;
    port_stream _stream;
    beast::flat_buffer _buffer;
    std::optional<bhttp::request_parser<bhttp::string_body>> _parser;
    std::shared_ptr<http_sink> _sink;
    asio::steady_timer _wait;
    std::shared_ptr<http_context> _pending;
    bhttp::response<bhttp::string_body> _response;
    std::vector<std::string> _segments;
    std::string _origin;
    bool _has_origin = false;
    bool _keep_alive = false;
    bool _head = false;
    bool _stopping = false;
    bool _moved = false;
};

bool http_sink::deliver(std::shared_ptr<http_context> context) {
    std::lock_guard lock(_mutex);
    if (!_attached) return false;
    // Posted under the mutex, so never after detach() (the context may be gone then).
    auto session = _session.lock();
    if (!session) return false;
    asio::post(_ex, [s = std::move(session), ctx = std::move(context)] { s->send_reply(ctx); });
    return true;
}

// ---------------------------------------------------------------------------
// Server

server::server(server_options options) : _impl(std::make_unique<server_impl>(std::move(options))) {}

server::~server() { stop(); }

std::error_code server::start() {
    auto& s = *_impl;
    if (s.running) return std::make_error_code(std::errc::already_connected);
    if (s.options.http == nullptr) return std::make_error_code(std::errc::invalid_argument);
    beast::error_code ec;
    const auto address = asio::ip::make_address(s.options.host, ec);
    if (ec) return std::make_error_code(std::errc::invalid_argument);
    if (const auto failed = s.listen.open(tcp::endpoint(address, s.options.port)))
        return std::error_code(failed.value(), std::system_category());
    s.bound_port = s.listen.port();
    // A server may start again after a stop.
    s.ioc.restart();
    s.stopping = false;
    s.work.emplace(s.ioc.get_executor());
    s.listen.accept([&s](port_socket&& socket) {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<http_session>(s, std::move(socket))->start();
    });
    s.running = true;
    s.thread = std::thread([&s] {
        for (;;) {
            try {
                s.ioc.run();
                return;
            } catch (const std::exception& e) {
                KORVA_ERROR("[http] port {} thread: {}", s.bound_port, e.what());
            }
        }
    });
    return {};
}

void server::stop() {
    auto& s = *_impl;
    if (!s.running) return;
    asio::post(s.ioc, [&s] {
        s.stopping = true;
        s.listen.close();
        const std::vector<session_base*> open(s.sessions.begin(), s.sessions.end());
        for (auto* session : open) session->shutdown();
        if (s.sessions.empty()) return;
        s.stop_timer.expires_after(s.options.close_timeout);
        s.stop_timer.async_wait([&s](beast::error_code ec) {
            if (ec) return;
            const std::vector<session_base*> left(s.sessions.begin(), s.sessions.end());
            for (auto* session : left) session->force_close();
        });
    });
    s.work.reset();
    s.thread.join();
    for (auto* session : s.sessions) session->detach();
    s.running = false;
}

std::uint16_t server::port() const noexcept { return _impl->bound_port; }

const server_options& server::options() const noexcept { return _impl->options; }

}  // namespace korva::net
