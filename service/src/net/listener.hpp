#pragma once

// The listening socket of one server port and the connections it accepts,
// both close-on-exec from their creation (Asio opens and accepts without).
// Everything but open() runs on the port's thread.

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace korva::net {

class listener {
public:
    using tcp = boost::asio::ip::tcp;
    using socket = boost::asio::basic_stream_socket<tcp, boost::asio::io_context::executor_type>;
    using on_connection = std::function<void(socket&&)>;

    // A failed accept (out of descriptors, typically) is tried again after
    // `retry`.
    listener(boost::asio::io_context& ioc, std::chrono::milliseconds retry);

    // Binds (SO_REUSEADDR) and listens; on failure nothing is open.
    boost::system::error_code open(const tcp::endpoint& endpoint);
    std::uint16_t port() const noexcept { return _port; }

    // Hands every connection to `handler` until close().
    void accept(on_connection handler);
    void close();

private:
    void wait();
    void on_ready(const boost::system::error_code& ec);

    boost::asio::io_context& _ioc;
    std::chrono::milliseconds _retry;
    tcp _protocol = tcp::v4();
    tcp::acceptor _acceptor;
    boost::asio::steady_timer _retry_timer;
    on_connection _handler;
    std::uint16_t _port = 0;
    bool _closed = false;
    std::chrono::steady_clock::time_point _last_failure_log{};
};

}  // namespace korva::net
