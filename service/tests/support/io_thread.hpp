#pragma once

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace korva::test {

// An I/O context run by one thread, as the service's I/O thread runs it.
// Objects using the context must be gone (or detached) before this is.
class io_thread {
public:
    io_thread() : _work(boost::asio::make_work_guard(_io)), _thread([this] { _io.run(); }) {}
    ~io_thread() {
        _work.reset();
        _io.stop();
        _thread.join();
    }
    io_thread(const io_thread&) = delete;
    io_thread& operator=(const io_thread&) = delete;

    boost::asio::io_context& context() noexcept { return _io; }
    std::thread::id id() const noexcept { return _thread.get_id(); }

private:
    boost::asio::io_context _io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work;
    std::thread _thread;
};

}  // namespace korva::test
