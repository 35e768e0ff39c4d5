#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/system/error_code.hpp>

namespace boost::asio {
class io_context;
}

namespace korva::protocol::detail {

// A serial port on the I/O context whose every step (open, close and each
// partial read or write of a transfer) runs under one lock, so a close from
// any thread never races with a transfer continuing on the I/O thread.
class serial_port {
public:
    using handler_t = std::function<void(const boost::system::error_code&, std::size_t)>;

    // A transfer record the caller keeps and reuses, one transfer at a time,
    // so a client with one read and one write in flight moves bytes without
    // allocating. The port holds it until complete() has returned.
    class operation {
    public:
        virtual ~operation() = default;
        virtual void complete(const boost::system::error_code& ec, std::size_t done) = 0;

    private:
        friend class serial_port;
        bool _reading = true;
        bool _partial = false;  // complete after the first part
        std::uint8_t* _data = nullptr;
        std::size_t _size = 0;
        std::size_t _done = 0;
    };

    explicit serial_port(boost::asio::io_context& io);
    ~serial_port();
    serial_port(const serial_port&) = delete;
    serial_port& operator=(const serial_port&) = delete;

    // 115200 baud, no parity, 8 data bits, 1 stop bit, no flow control. On any
    // failure the port is closed again, so a later open can succeed.
    boost::system::error_code open(const std::string& name);
    // Errors are ignored; transfers in flight complete as aborted.
    void close();
    bool is_open() const;
    // -1 when closed.
    int native_handle();
    // Bytes the device sent that no read has taken yet; 0 when closed.
    std::size_t unread_bytes();

    // The handler runs on the I/O thread once `size` bytes have moved or on the
    // first error; a transfer cut by close() completes as operation_aborted.
    void async_read_exactly(void* data, std::size_t size, handler_t handler);
    void async_write_all(const void* data, std::size_t size, handler_t handler);
    void async_read_exactly(void* data, std::size_t size, std::shared_ptr<operation> op);
    void async_write_all(const void* data, std::size_t size, std::shared_ptr<operation> op);
    // Completes with whatever the first partial read brought, at most `size`.
    void async_read_some(void* data, std::size_t size, handler_t handler);
    void async_read_some(void* data, std::size_t size, std::shared_ptr<operation> op);

private:
    struct state;
    struct transfer;
    static void begin(std::shared_ptr<state> s, std::shared_ptr<operation> op, bool reading,
                      bool partial, const void* data, std::size_t size);
    static void step(std::shared_ptr<state> s, std::shared_ptr<operation> t);

    std::shared_ptr<state> _state;
};

// open(), and then refused unless the descriptor is a terminal, so a path
// that names some other file is never written to.
boost::system::error_code open_terminal(serial_port& port, const std::string& name);

}  // namespace korva::protocol::detail
