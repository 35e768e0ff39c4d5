#include "framework/dbus.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <dbus/dbus.h>
#include <unistd.h>

#include "descriptors/descriptors.hpp"

namespace device_manager::framework::dbus {

namespace {

using boost::asio::use_awaitable;

struct ErrorText {
    DBusError e;
    ErrorText() { dbus_error_init(&e); }
    ~ErrorText() { dbus_error_free(&e); }
    ErrorText(const ErrorText&) = delete;
    ErrorText& operator=(const ErrorText&) = delete;
    std::string text() const {
        if (!dbus_error_is_set(&e)) return "unknown D-Bus error";
        return std::string(e.name ? e.name : "") + ": " + (e.message ? e.message : "");
    }
};

// Resumes a waiter on its own executor, never inside the caller.
template <class Handler, class... Args>
void complete_later(const boost::asio::any_io_executor& ex, Handler&& handler, Args&&... args) {
    boost::asio::post(ex, [h = std::forward<Handler>(handler), ... a = std::forward<Args>(args)]() mutable {
        std::move(h)(std::move(a)...);
    });
}

}  // namespace

Message::Message(const Message& o) : _m(o._m) {
    if (_m) dbus_message_ref(_m);
}
Message& Message::operator=(const Message& o) {
    if (this != &o) {
        if (o._m) dbus_message_ref(o._m);
        if (_m) dbus_message_unref(_m);
        _m = o._m;
    }
    return *this;
}
Message::Message(Message&& o) noexcept : _m(std::exchange(o._m, nullptr)) {}
Message& Message::operator=(Message&& o) noexcept {
    if (this != &o) {
        if (_m) dbus_message_unref(_m);
        _m = std::exchange(o._m, nullptr);
    }
    return *this;
}
Message::~Message() {
    if (_m) dbus_message_unref(_m);
}

Message Message::method_call(const std::string& destination, const std::string& path, const std::string& interface,
                             const std::string& member) {
    return Message(dbus_message_new_method_call(destination.c_str(), path.c_str(), interface.c_str(), member.c_str()));
}

bool Message::append_strings(const std::vector<std::string>& args) {
    if (!_m) return false;
    DBusMessageIter it;
    dbus_message_iter_init_append(_m, &it);
    for (const auto& a : args) {
        if (!dbus_validate_utf8(a.c_str(), nullptr) || a.find('\0') != std::string::npos) return false;
        const char* s = a.c_str();
        if (!dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &s)) return false;
    }
    return true;
}

std::string Message::sender() const {
    const char* s = _m ? dbus_message_get_sender(_m) : nullptr;
    return s ? s : "";
}
std::string Message::interface() const {
    const char* s = _m ? dbus_message_get_interface(_m) : nullptr;
    return s ? s : "";
}
std::string Message::member() const {
    const char* s = _m ? dbus_message_get_member(_m) : nullptr;
    return s ? s : "";
}

std::optional<std::string> Message::single_string() const {
    if (!_m || std::string_view(dbus_message_get_signature(_m)) != "s") return std::nullopt;
    DBusMessageIter it;
    if (!dbus_message_iter_init(_m, &it)) return std::nullopt;
    const char* s = nullptr;
    dbus_message_iter_get_basic(&it, &s);
    return std::string(s ? s : "");
}

std::optional<std::string> Message::variant_string() const {
    if (!_m || std::string_view(dbus_message_get_signature(_m)) != "v") return std::nullopt;
    DBusMessageIter it, inner;
    if (!dbus_message_iter_init(_m, &it)) return std::nullopt;
    dbus_message_iter_recurse(&it, &inner);
    if (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_STRING) return std::nullopt;
    const char* s = nullptr;
    dbus_message_iter_get_basic(&inner, &s);
    return std::string(s ? s : "");
}

struct SignalStream::State {
    std::string type, interface, member;
    std::deque<Message> queue;
    bool ended = false;
    std::optional<boost::asio::any_completion_handler<void(bool, Message)>> waiter;
    boost::asio::any_io_executor waiter_executor;

    void wake() {
        if (!waiter) return;
        auto h = std::move(*waiter);
        waiter.reset();
        if (!queue.empty()) {
            auto m = std::move(queue.front());
            queue.pop_front();
            complete_later(waiter_executor, std::move(h), true, std::move(m));
        } else {
            complete_later(waiter_executor, std::move(h), false, Message());
        }
    }
    void end() {
        ended = true;
        queue.clear();
        wake();
    }
};

Task<std::optional<Message>> SignalStream::next() {
    auto state = _state;
    if (!state->queue.empty()) {
        auto m = std::move(state->queue.front());
        state->queue.pop_front();
        co_return m;
    }
    if (state->ended) co_return std::nullopt;
    auto waiting = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool, Message)>(
        [state](auto handler) {
            state->waiter_executor = boost::asio::get_associated_executor(handler);
            state->waiter.emplace(std::move(handler));
        },
        use_awaitable);
    auto [got, m] = co_await std::move(waiting);
    if (!got) co_return std::nullopt;
    co_return std::move(m);
}

void SignalStream::cancel() { _state->end(); }

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
    struct Watch {
        DBusWatch* watch;
        boost::asio::posix::stream_descriptor fd;
        bool reading = false, writing = false, dead = false;
    };
    struct Timeout {
        DBusTimeout* timeout;
        boost::asio::steady_timer timer;
        bool dead = false;
    };
    struct Pending {
        DBusPendingCall* call = nullptr;
        std::optional<boost::asio::any_completion_handler<void(std::string, Message)>> handler;
        boost::asio::any_io_executor handler_executor;
    };

    Impl(boost::asio::any_io_executor ex, DBusConnection* c) : executor(std::move(ex)), connection(c) {}
    ~Impl() { close(); }

    boost::asio::any_io_executor executor;
    DBusConnection* connection;
    std::vector<std::shared_ptr<Watch>> watches;
    std::vector<std::shared_ptr<Timeout>> timeouts;
    std::vector<std::shared_ptr<Pending>> pending;
    std::vector<std::shared_ptr<SignalStream::State>> streams;
    bool dispatch_posted = false;

    void install() {
        dbus_connection_set_exit_on_disconnect(connection, FALSE);
        dbus_connection_set_watch_functions(connection, &Impl::add_watch, &Impl::remove_watch, &Impl::toggle_watch,
                                            this, nullptr);
        dbus_connection_set_timeout_functions(connection, &Impl::add_timeout, &Impl::remove_timeout,
                                              &Impl::toggle_timeout, this, nullptr);
        dbus_connection_set_dispatch_status_function(connection, &Impl::on_dispatch_status, this, nullptr);
        dbus_connection_add_filter(connection, &Impl::filter, this, nullptr);
    }

    void close() {
        if (!connection) return;
        auto* c = std::exchange(connection, nullptr);
        dbus_connection_remove_filter(c, &Impl::filter, this);
        dbus_connection_set_dispatch_status_function(c, nullptr, nullptr, nullptr);
        dbus_connection_close(c);
        dbus_connection_set_watch_functions(c, nullptr, nullptr, nullptr, nullptr, nullptr);
        dbus_connection_set_timeout_functions(c, nullptr, nullptr, nullptr, nullptr, nullptr);
        for (auto& w : watches) drop(*w);
        watches.clear();
        for (auto& t : timeouts) drop(*t);
        timeouts.clear();
        fail_pending("connection closed");
        for (auto& s : streams) s->end();
        streams.clear();
        dbus_connection_unref(c);
    }

    void fail_pending(const std::string& why) {
        auto calls = std::move(pending);
        pending.clear();
        for (auto& p : calls) {
            dbus_pending_call_cancel(p->call);
            dbus_pending_call_unref(p->call);
            p->call = nullptr;
            if (auto h = std::exchange(p->handler, std::nullopt))
                complete_later(p->handler_executor, std::move(*h), why, Message());
        }
    }

    static void drop(Watch& w) {
        w.dead = true;
        boost::system::error_code ignored;
        w.fd.close(ignored);
    }
    static void drop(Timeout& t) {
        t.dead = true;
        t.timer.cancel();
    }

    void dispatch() {
        while (connection && dbus_connection_dispatch(connection) == DBUS_DISPATCH_DATA_REMAINS) {
        }
    }

    void arm(const std::shared_ptr<Watch>& w) {
        if (w->dead || !dbus_watch_get_enabled(w->watch)) return;
        const unsigned flags = dbus_watch_get_flags(w->watch);
        std::weak_ptr<Impl> weak = weak_from_this();
        auto on_ready = [weak, w](bool read) {
            return boost::asio::bind_executor(w->fd.get_executor(), [weak, w, read](boost::system::error_code ec) {
                (read ? w->reading : w->writing) = false;
                const auto self = weak.lock();
                if (!self || w->dead) return;
                // A watch turned off and on again before this cancelled wait
                // came back found it still pending and started none.
                if (ec == boost::asio::error::operation_aborted) return self->arm(w);
                unsigned condition = read ? DBUS_WATCH_READABLE : DBUS_WATCH_WRITABLE;
                if (ec) condition |= DBUS_WATCH_ERROR | DBUS_WATCH_HANGUP;
                dbus_watch_handle(w->watch, condition);
                self->dispatch();
                self->arm(w);
            });
        };
        if ((flags & DBUS_WATCH_READABLE) && !w->reading) {
            w->reading = true;
            w->fd.async_wait(boost::asio::posix::stream_descriptor::wait_read, on_ready(true));
        }
        if ((flags & DBUS_WATCH_WRITABLE) && !w->writing) {
            w->writing = true;
            w->fd.async_wait(boost::asio::posix::stream_descriptor::wait_write, on_ready(false));
        }
    }

    void arm(const std::shared_ptr<Timeout>& t) {
        t->timer.cancel();
        if (t->dead || !dbus_timeout_get_enabled(t->timeout)) return;
        t->timer.expires_after(std::chrono::milliseconds(dbus_timeout_get_interval(t->timeout)));
        std::weak_ptr<Impl> weak = weak_from_this();
        t->timer.async_wait([weak, t](boost::system::error_code ec) {
            const auto self = weak.lock();
            if (!self || t->dead || ec) return;
            dbus_timeout_handle(t->timeout);
            self->dispatch();
            self->arm(t);
        });
    }

    static dbus_bool_t add_watch(DBusWatch* watch, void* data) {
        auto* self = static_cast<Impl*>(data);
        const int fd = descriptors::duplicate(dbus_watch_get_unix_fd(watch));
        if (fd < 0) return FALSE;
        auto w = std::make_shared<Watch>(Watch{watch, boost::asio::posix::stream_descriptor(self->executor, fd)});
        self->watches.push_back(w);
        self->arm(w);
        return TRUE;
    }
    static void remove_watch(DBusWatch* watch, void* data) {
        auto* self = static_cast<Impl*>(data);
        auto& ws = self->watches;
        for (auto it = ws.begin(); it != ws.end(); ++it)
            if ((*it)->watch == watch) {
                drop(**it);
                ws.erase(it);
                return;
            }
    }
    static void toggle_watch(DBusWatch* watch, void* data) {
        auto* self = static_cast<Impl*>(data);
        for (auto& w : self->watches)
            if (w->watch == watch) {
                if (dbus_watch_get_enabled(watch)) self->arm(w);
                else w->fd.cancel();
                return;
            }
    }
    static dbus_bool_t add_timeout(DBusTimeout* timeout, void* data) {
        auto* self = static_cast<Impl*>(data);
        auto t = std::make_shared<Timeout>(Timeout{timeout, boost::asio::steady_timer(self->executor)});
        self->timeouts.push_back(t);
        self->arm(t);
        return TRUE;
    }
    static void remove_timeout(DBusTimeout* timeout, void* data) {
        auto* self = static_cast<Impl*>(data);
        auto& ts = self->timeouts;
        for (auto it = ts.begin(); it != ts.end(); ++it)
            if ((*it)->timeout == timeout) {
                drop(**it);
                ts.erase(it);
                return;
            }
    }
    static void toggle_timeout(DBusTimeout* timeout, void* data) {
        auto* self = static_cast<Impl*>(data);
        for (auto& t : self->timeouts)
            if (t->timeout == timeout) return self->arm(t);
    }
    // libdbus may not dispatch from inside this call.
    static void on_dispatch_status(DBusConnection*, DBusDispatchStatus status, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (status != DBUS_DISPATCH_DATA_REMAINS || self->dispatch_posted) return;
        self->dispatch_posted = true;
        boost::asio::post(self->executor, [weak = self->weak_from_this()] {
            if (const auto s = weak.lock()) {
                s->dispatch_posted = false;
                s->dispatch();
            }
        });
    }
    static DBusHandlerResult filter(DBusConnection*, DBusMessage* m, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
            for (auto& s : self->streams) s->end();
            self->streams.clear();
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        for (auto& s : self->streams)
            if (dbus_message_is_signal(m, s->interface.c_str(), s->member.c_str())) {
                dbus_message_ref(m);
                s->queue.emplace_back(m);
                s->wake();
            }
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    static void on_reply(DBusPendingCall* call, void* data) {
        auto* self = static_cast<Impl*>(data);
        auto& ps = self->pending;
        const auto it = std::find_if(ps.begin(), ps.end(), [call](const auto& p) { return p->call == call; });
        if (it == ps.end()) return;
        auto p = *it;
        ps.erase(it);
        Message reply(dbus_pending_call_steal_reply(call));
        dbus_pending_call_unref(call);
        p->call = nullptr;
        std::string error;
        if (!reply) error = "no reply";
        else if (dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
            ErrorText e;
            dbus_set_error_from_message(&e.e, reply.get());
            error = e.text();
        }
        if (auto h = std::exchange(p->handler, std::nullopt))
            complete_later(p->handler_executor, std::move(*h), std::move(error),
                           error.empty() ? std::move(reply) : Message());
    }
};

Task<Expected<std::shared_ptr<Connection>>> Connection::connect(std::string address) {
    using Result = Expected<std::shared_ptr<Connection>>;
    ErrorText error;
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &error.e);
    if (!c) co_return Result::failure(error.text());
    auto impl = std::make_shared<Impl>(co_await boost::asio::this_coro::executor, c);
    impl->install();
    co_return std::make_shared<Connection>(impl);
}

Task<Expected<std::monostate>> Connection::hello() {
    using Result = Expected<std::monostate>;
    auto calling = call(Message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
    auto reply = co_await std::move(calling);
    if (!reply) {
        close();
        co_return Result::failure(reply.error());
    }
    const auto name = reply->single_string();
    if (!name || !_impl->connection) {
        close();
        co_return Result::failure("the bus answered Hello without a name");
    }
    dbus_bus_set_unique_name(_impl->connection, name->c_str());
    co_return std::monostate{};
}

Expected<std::string> Connection::session_address() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        std::error_code ec;
        const auto socket = std::filesystem::path(run) / "bus";
        if (std::filesystem::exists(socket, ec)) return "unix:path=" + socket.string();
    }
    return Expected<std::string>::failure("no session bus: DBUS_SESSION_BUS_ADDRESS is not set");
}

Connection::~Connection() { close(); }

Task<Expected<Message>> Connection::call(Message method_call) {
    auto impl = _impl;
    auto initiate = [impl, m = std::move(method_call)](auto handler) {
        DBusPendingCall* call = nullptr;
        if (!impl->connection || !m ||
            !dbus_connection_send_with_reply(impl->connection, m.get(), &call, DBUS_TIMEOUT_USE_DEFAULT) || !call) {
            complete_later(boost::asio::get_associated_executor(handler), std::move(handler), std::string("not connected"),
                           Message());
            return;
        }
        auto p = std::make_shared<Impl::Pending>();
        p->call = call;
        p->handler_executor = boost::asio::get_associated_executor(handler);
        p->handler.emplace(std::move(handler));
        impl->pending.push_back(p);
        dbus_pending_call_set_notify(call, &Impl::on_reply, impl.get(), nullptr);
        if (p->call && dbus_pending_call_get_completed(call)) Impl::on_reply(call, impl.get());
    };
    auto waiting = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::string, Message)>(
        std::move(initiate), use_awaitable);
    auto [error, reply] = co_await std::move(waiting);
    if (!error.empty()) co_return Expected<Message>::failure(std::move(error));
    co_return std::move(reply);
}

void Connection::cancel_calls() { _impl->fail_pending("cancelled"); }

Task<Expected<SignalStream>> Connection::subscribe(std::string type, std::string interface, std::string member) {
    auto state = std::make_shared<SignalStream::State>();
    state->type = type;
    state->interface = interface;
    state->member = member;
    _impl->streams.push_back(state);
    const std::string rule = "type='" + type + "',interface='" + interface + "',member='" + member + "'";
    auto add = Message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch");
    add.append_strings({rule});
    auto calling = call(std::move(add));
    auto reply = co_await std::move(calling);
    if (!reply) {
        std::erase(_impl->streams, state);
        co_return Expected<SignalStream>::failure(reply.error());
    }
    co_return SignalStream(state);
}

void Connection::close() {
    if (_impl) _impl->close();
}

bool Connection::connected() const { return _impl->connection && dbus_connection_get_is_connected(_impl->connection); }

}  // namespace device_manager::framework::dbus
