#include "protocol/detail/serial_port.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>

namespace korva::protocol::detail {

namespace asio = boost::asio;

struct serial_port::state {
    explicit state(asio::io_context& io) : port(io) {}
    mutable std::mutex mutex;
    asio::serial_port port;
    // The I/O thread while it runs a read's completion, and the one transfer
    // that completion began: tried once it returns, straight from the
    // descriptor, instead of through the I/O context's queue (a poll of the
    // reactor and a queued completion for bytes that are already here).
    std::thread::id completing;
    std::shared_ptr<operation> begun;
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

boost::system::error_code serial_port::open(const std::string& name) {
    using sp = asio::serial_port_base;
    boost::system::error_code ec;
    std::lock_guard lock(_state->mutex);
    auto& port = _state->port;
    port.open(name, ec);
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
    {
        std::lock_guard lock(s->mutex);
        if (s->completing == std::this_thread::get_id() && !s->begun) {
            s->begun = std::move(op);
            return;
        }
    }
    step(std::move(s), std::move(op));
}

namespace {

// One non-blocking transfer on the descriptor (opened non-blocking); false
// when it would block.
bool transfer_now(int fd, bool reading, std::uint8_t* data, std::size_t size, std::size_t& moved,
                  boost::system::error_code& ec) {
    const auto n = reading ? ::read(fd, data, size) : ::write(fd, data, size);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        ec = boost::system::error_code(errno, boost::system::system_category());
        moved = 0;
        return true;
    }
    if (n == 0 && reading && size > 0) {
        ec = asio::error::eof;
        moved = 0;
        return true;
    }
    moved = static_cast<std::size_t>(n);
    return true;
}

}  // namespace

void serial_port::finish(std::shared_ptr<state> s, std::shared_ptr<operation> t,
                         boost::system::error_code ec) {
    for (;;) {
        if (!t->_reading) {
            t->complete(ec, t->_done);
            return;
        }
        // The transfer the completion begins is taken once it returns; when it
        // throws instead, that transfer goes the usual way.
        struct completing_scope {
            const std::shared_ptr<state>& s;
            bool taken = false;
            std::shared_ptr<operation> take() {
                std::lock_guard lock(s->mutex);
                s->completing = {};
                taken = true;
                return std::move(s->begun);
            }
            ~completing_scope() {
                if (taken) return;
                std::shared_ptr<operation> begun;
                {
                    std::lock_guard lock(s->mutex);
                    s->completing = {};
                    begun = std::move(s->begun);
                }
                // A second exception while the first unwinds would end the process.
                try {
                    if (begun) step(s, std::move(begun));
                } catch (...) {
                }
            }
        };
        {
            std::lock_guard lock(s->mutex);
            s->completing = std::this_thread::get_id();
        }
        completing_scope scope{s};
        t->complete(ec, t->_done);
        t = scope.take();
        if (!t) return;
        std::unique_lock lock(s->mutex);
        if (!s->port.is_open()) {
            lock.unlock();
            step(std::move(s), std::move(t));  // completes as aborted, later
            return;
        }
        std::size_t moved = 0;
        ec = {};
        const bool now = transfer_now(s->port.native_handle(), t->_reading, t->_data + t->_done,
                                      t->_size - t->_done, moved, ec);
        lock.unlock();
        if (!now) {
            step(std::move(s), std::move(t));
            return;
        }
        t->_done += moved;
        if (!ec && !t->_partial && t->_done < t->_size) {
            step(std::move(s), std::move(t));
            return;
        }
    }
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
            finish(s, t, ec);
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
