#include "net/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "descriptors/descriptors.hpp"
#include "core/log.hpp"

namespace korva::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

error_code last_error() { return {errno, boost::system::system_category()}; }

// What accept(2) reports of a connection that failed before it was taken:
// the next one may be fine.
bool connection_failed(int error) {
    switch (error) {
        case ECONNABORTED:
        case EPROTO:
        case ENOPROTOOPT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP:
        case EPERM:
            return true;
        default: return false;
    }
}

}  // namespace

listener::listener(asio::io_context& ioc, std::chrono::milliseconds retry)
    : _ioc(ioc), _retry(retry), _acceptor(ioc), _retry_timer(ioc) {}

error_code listener::open(const tcp::endpoint& endpoint) {
    _protocol = endpoint.protocol();
    descriptors::Fd fd(
        descriptors::make_socket(_protocol.family(), SOCK_STREAM, _protocol.protocol()));
    if (!fd) return last_error();
    error_code ec;
    _acceptor.assign(_protocol, fd.get(), ec);
    if (ec) return ec;
    fd.release();
    _acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) _acceptor.bind(endpoint, ec);
    if (!ec) _acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // A connection gone before its accept must not block the port's thread.
    if (!ec) _acceptor.non_blocking(true, ec);
    if (!ec) _port = _acceptor.local_endpoint(ec).port();
    if (ec) {
        error_code ignored;
        _acceptor.close(ignored);
        return ec;
    }
    _closed = false;
    return {};
}

void listener::accept(on_connection handler) {
    _handler = std::move(handler);
    wait();
}

void listener::close() {
    _closed = true;
    error_code ignored;
    _acceptor.close(ignored);
    _retry_timer.cancel();
}

void listener::wait() {
    _acceptor.async_wait(tcp::acceptor::wait_read,
                         [this](const error_code& ec) { on_ready(ec); });
}

void listener::on_ready(const error_code& ready) {
    if (_closed || ready == asio::error::operation_aborted) return;
    error_code failure = ready;
    while (!failure) {
        const int fd = descriptors::accept_connection(_acceptor.native_handle());
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return wait();
            if (connection_failed(errno)) continue;
            failure = last_error();
            break;
        }
        socket connection(_ioc.get_executor());
        error_code ec;
        connection.assign(_protocol, fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        _handler(std::move(connection));
    }
    // Out of descriptors, typically: wait instead of spinning.
    const auto now = std::chrono::steady_clock::now();
    if (now - _last_failure_log >= std::chrono::seconds(10)) {
        _last_failure_log = now;
        KORVA_WARNING("[http] accept on port {} failed: {}; retrying", _port, failure.message());
    }
    _retry_timer.expires_after(_retry);
    _retry_timer.async_wait([this](const error_code& ec) {
        if (!ec && !_closed) wait();
    });
}

}  // namespace korva::net
