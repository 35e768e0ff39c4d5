#include "hid/api/browser_url_receiver.hpp"

#include <atomic>
#include <iostream>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "descriptors/asio.hpp"

#include "framework/log.hpp"
#include "framework/runtime.hpp"
#include "service/session_socket.hpp"

namespace device_manager::hid::api::browser_url_receiver {

std::atomic<bool> HID_ACTIVE{false};

namespace {

using boost::asio::ip::tcp;
using framework::LogLevel;
using service::session_socket::Clock;
using service::session_socket::StopWatch;
using Task = framework::Task<void>;

constexpr std::string_view log_target = "device_manager::hid::api::browser_url_receiver";
constexpr auto as_tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

struct Server {
    explicit Server(boost::asio::io_context& context) : io(context), acceptor(context) {}
    boost::asio::io_context& io;
    // The acceptor is closed by `stop` on the caller's thread, so that the
    // port is free when it returns; every call on it holds this mutex.
    std::mutex mutex;
    tcp::acceptor acceptor;
    bool closed = false;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<framework::OneShot> stopping = std::make_shared<framework::OneShot>();
    std::uint16_t port = 0;

    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
            boost::system::error_code ignored;
            acceptor.close(ignored);
        }
        stopping->fire();
    }
};

std::mutex server_mutex;
std::shared_ptr<Server> server_handle;

// Until a connection is waiting, or the acceptor closes.
auto wait_on(const std::shared_ptr<Server>& server) {
    return boost::asio::async_initiate<decltype(as_tuple_awaitable), void(boost::system::error_code)>(
        [server](auto handler) {
            std::lock_guard lock(server->mutex);
            if (server->closed) {
                auto ex = boost::asio::get_associated_executor(handler, server->acceptor.get_executor());
                boost::asio::post(ex, [handler = std::move(handler)]() mutable {
                    std::move(handler)(boost::asio::error::operation_aborted);
                });
                return;
            }
            server->acceptor.async_wait(tcp::acceptor::wait_read, std::move(handler));
        },
        as_tuple_awaitable);
}

// The waiting connection, close-on-exec (Asio's own accept leaves it inheritable).
Task accept_on(std::shared_ptr<Server> server, boost::system::error_code& ec, tcp::socket& socket) {
    for (;;) {
        auto waiting = wait_on(server);
        const auto [waited] = co_await std::move(waiting);
        ec = waited;
        if (ec) co_return;
        std::lock_guard lock(server->mutex);
        if (server->closed) {
            ec = boost::asio::error::operation_aborted;
            co_return;
        }
        descriptors::accept_waiting(server->acceptor, socket, ec);
        // Gone again before it was taken: wait for the next.
        if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again &&
            ec != boost::asio::error::connection_aborted)
            co_return;
    }
}

void apply(const RequestOutcome& outcome) {
    if (outcome.outdated)
        framework::log_write(LogLevel::Warn, log_target,
                             "[BrowserURL] Extension version " + *outcome.outdated + " < minimum " +
                                 std::string(min_extension_version));
    if (outcome.url) shared_url()->set(*outcome.url);
    if (outcome.haptic == RequestOutcome::Haptic::Clear) shared_haptic_element()->set(std::nullopt);
    else if (outcome.haptic == RequestOutcome::Haptic::Set) shared_haptic_element()->set(outcome.element);
}

std::atomic<int> connection_tasks{0};

// Counts a connection task from where it is made to its end.
class ConnectionTask {
public:
    ConnectionTask() noexcept { ++connection_tasks; }
    ConnectionTask(ConnectionTask&& o) noexcept : _live(std::exchange(o._live, false)) {}
    ConnectionTask& operator=(ConnectionTask&&) = delete;
    ~ConnectionTask() {
        if (_live) --connection_tasks;
    }

private:
    bool _live = true;
};

// Closes a connection that has sent nothing within the limit.
Task limit_silence(std::shared_ptr<tcp::socket> socket, std::shared_ptr<Clock> clock,
                   std::shared_ptr<StopWatch> read_done, ConnectionTask) {
    auto pause = clock->sleep(silent_connection_limit, *read_done);
    if (co_await std::move(pause)) co_return;
    boost::system::error_code ignored;
    socket->close(ignored);
}

Task handle_request(tcp::socket accepted, std::shared_ptr<Clock> clock, ConnectionTask) {
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    auto read_done = std::make_shared<framework::OneShot>();
    auto watching = StopWatch::watch(read_done);
    auto watch = co_await std::move(watching);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, limit_silence(socket, clock, watch, ConnectionTask{}),
                          boost::asio::detached);
    std::string buffer(request_buffer_bytes, '\0');
    auto reading = socket->async_read_some(boost::asio::buffer(buffer), as_tuple_awaitable);
    auto [ec, n] = co_await std::move(reading);
    read_done->fire();
    if (!ec && n > 0) {
        const auto outcome = judge_request(std::string_view(buffer.data(), n), HID_ACTIVE.load());
        apply(outcome);
        auto writing = boost::asio::async_write(*socket, boost::asio::buffer(outcome.reply), as_tuple_awaitable);
        co_await std::move(writing);
    }
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
}

Task run_server_loop(std::shared_ptr<Server> server) {
    auto watching = StopWatch::watch(server->stopping);
    auto watch = co_await std::move(watching);
    std::optional<std::chrono::steady_clock::time_point> warned;
    while (!watch->fired()) {
        boost::system::error_code ec;
        tcp::socket socket(server->io);
        auto accepting = accept_on(server, ec, socket);
        co_await std::move(accepting);
        if (watch->fired()) break;
        if (!ec) {
            // A strand of the io_context itself: one over the socket's
            // type-erased executor is shared through a count whose fence
            // ThreadSanitizer does not follow.
            boost::asio::co_spawn(boost::asio::make_strand(server->io),
                                  handle_request(std::move(socket), server->clock, ConnectionTask{}),
                                  boost::asio::detached);
            continue;
        }
        // Out of descriptors, say: the pending connection stays queued and
        // every accept would fail again at once.
        const auto now = server->clock->now();
        if (!warned || now - *warned >= accept_warning_interval) {
            warned = now;
            framework::log_write(LogLevel::Warn, log_target, "[BrowserURL] Accept error: " + ec.message());
        }
        auto pause = server->clock->sleep(accept_retry_pause, *watch);
        if (co_await std::move(pause)) break;
    }
}

}  // namespace

int open_connections() noexcept { return connection_tasks.load(); }

std::shared_ptr<UrlCell> shared_url() {
    static const auto cell = std::make_shared<UrlCell>();
    return cell;
}

std::shared_ptr<HapticCell> shared_haptic_element() {
    static const auto cell = std::make_shared<HapticCell>();
    return cell;
}

std::string current_url() { return shared_url()->get(); }

std::optional<HapticElementState> current_haptic_element() { return shared_haptic_element()->get(); }

Started start(framework::Runtime& runtime) { return start_on_port(runtime, default_port); }

Started start_on_port(framework::Runtime& runtime, std::uint16_t port, ServerOptions options) {
    {
        std::lock_guard lock(server_mutex);
        if (server_handle) return std::monostate{};
    }
    shared_url();
    auto server = std::make_shared<Server>(runtime.io());
    server->clock = options.clock ? std::move(options.clock) : Clock::steady();
    boost::system::error_code ec;
    const tcp::endpoint at(boost::asio::ip::make_address_v4("127.0.0.1"), port);
    descriptors::open_socket(server->acceptor, at.protocol(), ec);
    if (!ec) server->acceptor.non_blocking(true, ec);
    if (!ec) server->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) server->acceptor.bind(at, ec);
    if (!ec) server->acceptor.listen(tcp::socket::max_listen_connections, ec);
    if (ec) {
        const auto message = "[BrowserURL] Failed to bind 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
        framework::log_write(LogLevel::Error, log_target, message);
        framework::log_write(LogLevel::Error, log_target, "[BrowserURL] Is Korva Hub or another instance already running?");
        return Started::failure(message);
    }
    server->port = server->acceptor.local_endpoint(ec).port();
    framework::log_write(LogLevel::Info, log_target, "[BrowserURL] Listening on 127.0.0.1:" + std::to_string(server->port));
    std::shared_ptr<Server> replaced;
    {
        std::lock_guard lock(server_mutex);
        replaced = std::exchange(server_handle, server);
    }
    // A server recorded meanwhile is released, not stopped: it keeps serving
    // until its process ends, as only one caller starts and stops.
    boost::asio::co_spawn(boost::asio::make_strand(runtime.io()), run_server_loop(server), boost::asio::detached);
    return std::monostate{};
}

void stop() {
    std::lock_guard lock(server_mutex);
    if (auto server = std::exchange(server_handle, nullptr)) server->close();
    HID_ACTIVE = false;
}

std::optional<std::uint16_t> listening_port() {
    std::lock_guard lock(server_mutex);
    if (!server_handle) return std::nullopt;
    return server_handle->port;
}

}  // namespace device_manager::hid::api::browser_url_receiver
