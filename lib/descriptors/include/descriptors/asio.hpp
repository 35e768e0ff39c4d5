#pragma once

// Asio opens its sockets with socket(2) and accepts with accept(2), leaving
// both inheritable: these open, accept and connect through the helpers.

#include <cerrno>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "descriptors/descriptors.hpp"

namespace descriptors {

// A socket or an acceptor, opened for `protocol`.
template <class Socket, class Protocol>
void open_socket(Socket& socket, const Protocol& protocol, boost::system::error_code& ec) {
    const int fd = make_socket(protocol.family(), protocol.type(), protocol.protocol());
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
}

// The connection waiting on `acceptor`, into `socket`; would_block when
// none waits (the acceptor is non-blocking).
template <class Acceptor, class Socket>
void accept_waiting(Acceptor& acceptor, Socket& socket, boost::system::error_code& ec) {
    const auto protocol = acceptor.local_endpoint(ec).protocol();
    if (ec) return;
    const int fd = accept_connection(acceptor.native_handle());
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
}

// `stream` connected to the first of `endpoints` that takes it, `socket`
// (its lowest layer) opened anew for each; the last error when none did.
template <class Stream, class Socket, class Endpoints>
boost::asio::awaitable<boost::system::error_code> connect_first(Stream& stream, Socket& socket, Endpoints endpoints) {
    boost::system::error_code ec = boost::asio::error::not_found;
    for (const auto& entry : endpoints) {
        const typename Socket::endpoint_type to = entry;
        boost::system::error_code ignored;
        socket.close(ignored);
        open_socket(socket, to.protocol(), ec);
        if (ec) continue;
        auto connecting = stream.async_connect(to, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_await std::move(connecting);
        if (!ec) break;
    }
    co_return ec;
}

}  // namespace descriptors
