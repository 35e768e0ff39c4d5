#include "protocol/detail/serial_port.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>

#include "descriptors/descriptors.hpp"

namespace korva::protocol::detail {

namespace asio = boost::asio;

struct serial_port::state {
    explicit state(asio::io_context& io) : port(io) {}
    mutable std::mutex mutex;
    asio::serial_port port;
};

struct serial_port::transfer final : operation {
    explicit transfer(handler_t h) : handler(std::move(h)) {}
    void complete(const boost::system::error_code& ec, std::size_t done) override {
        handler(ec, done);
    }
    handler_t handler;
};

serial_port::serial_port(asio::io_context& io) : _state(std::make_shared<state>(io)) {}

serial_port::~serial_port() { close(); }

namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// The raw line Asio's own open sets up, on a descriptor opened close-on-exec
// (Asio opens without: every program the host starts would keep the port).
boost::system::error_code open_raw_line(asio::serial_port& port, const std::string& name) {
    if (port.is_open()) return asio::error::already_open;
    descriptors::Fd fd(descriptors::open_terminal(name.c_str()));
    if (!fd) return last_error();
    termios line{};
    if (::tcgetattr(fd.get(), &line) != 0) return last_error();
    ::cfmakeraw(&line);
    line.c_iflag |= IGNPAR;
    line.c_cflag |= CREAD | CLOCAL;
    if (::tcsetattr(fd.get(), TCSANOW, &line) != 0) return last_error();
    boost::system::error_code ec;
    port.assign(fd.get(), ec);
    if (!ec) fd.release();
    return ec;
}

}  // namespace

boost::system::error_code serial_port::open(const std::string& name) {
    using sp = asio::serial_port_base;
    std::lock_guard lock(_state->mutex);
    auto& port = _state->port;
    boost::system::error_code ec = open_raw_line(port, name);
    if (ec) return ec;
    auto apply = [&](const auto& option) {
        if (!ec) port.set_option(option, ec);
    };
    apply(sp::baud_rate(115200));
    apply(sp::parity(sp::parity::none));
    apply(sp::character_size(8));
    apply(sp::stop_bits(sp::stop_bits::one));
    apply(sp::flow_control(sp::flow_control::none));
    if (!ec) return ec;
    // Left open, the port would refuse every later open with "already open".
    boost::system::error_code ignored;
    port.close(ignored);
    return ec;
}

void serial_port::close() {
    std::lock_guard lock(_state->mutex);
    boost::system::error_code ignored;
    _state->port.close(ignored);
}

bool serial_port::is_open() const {
    std::lock_guard lock(_state->mutex);
    return _state->port.is_open();
}

int serial_port::native_handle() {
    std::lock_guard lock(_state->mutex);
    return _state->port.is_open() ? _state->port.native_handle() : -1;
}

std::size_t serial_port::unread_bytes() {
    std::lock_guard lock(_state->mutex);
    int n = 0;
    if (!_state->port.is_open() || ::ioctl(_state->port.native_handle(), FIONREAD, &n) != 0 || n < 0)
        return 0;
    return static_cast<std::size_t>(n);
}

void serial_port::async_read_exactly(void* data, std::size_t size, handler_t handler) {
    begin(_state, std::make_shared<transfer>(std::move(handler)), true, false, data, size);
}

void serial_port::async_write_all(const void* data, std::size_t size, handler_t handler) {
    begin(_state, std::make_shared<transfer>(std::move(handler)), false, false, data, size);
}

void serial_port::async_read_exactly(void* data, std::size_t size, std::shared_ptr<operation> op) {
    begin(_state, std::move(op), true, false, data, size);
}

void serial_port::async_write_all(const void* data, std::size_t size,
                                  std::shared_ptr<operation> op) {
    begin(_state, std::move(op), false, false, data, size);
}

void serial_port::async_read_some(void* data, std::size_t size, handler_t handler) {
    begin(_state, std::make_shared<transfer>(std::move(handler)), true, true, data, size);
}

void serial_port::async_read_some(void* data, std::size_t size, std::shared_ptr<operation> op) {
    begin(_state, std::move(op), true, true, data, size);
}

void serial_port::begin(std::shared_ptr<state> s, std::shared_ptr<operation> op, bool reading,
                        bool partial, const void* data, std::size_t size) {
    // A written buffer is only read; the record keeps one pointer type.
    op->_reading = reading;
    op->_partial = partial;
    op->_data = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(data));
    op->_size = size;
    op->_done = 0;
    step(std::move(s), std::move(op));
}

// Continuations hold the state, not the port object, which may be gone by then.
void serial_port::step(std::shared_ptr<state> s, std::shared_ptr<operation> t) {
    std::unique_lock lock(s->mutex);
    auto& port = s->port;
    if (!port.is_open()) {
        lock.unlock();
        // Completes later, as a cancelled operation would, never inside the caller.
        asio::post(port.get_executor(),
                   [t] { t->complete(asio::error::operation_aborted, t->_done); });
        return;
    }
    auto on_part = [s, t](const boost::system::error_code& ec, std::size_t n) {
        t->_done += n;
        if (ec || t->_partial || t->_done >= t->_size) {
            t->complete(ec, t->_done);
            return;
        }
        step(s, t);
    };
    const auto buffer = asio::buffer(t->_data + t->_done, t->_size - t->_done);
    if (t->_reading)
        port.async_read_some(buffer, on_part);
    else
        port.async_write_some(buffer, on_part);
}

boost::system::error_code open_terminal(serial_port& port, const std::string& name) {
    auto ec = port.open(name);
    if (!ec && ::isatty(port.native_handle()) != 1) {
        port.close();
        ec = boost::system::errc::make_error_code(boost::system::errc::not_a_stream);
    }
    return ec;
}

}  // namespace korva::protocol::detail
