#pragma once

// Shared by the loopback clients: blocking calls over Asio's asynchronous
// operations, so that a server that never answers fails the call after a
// timeout instead of hanging the test.

#include <chrono>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>

namespace korva::test::loopback {

inline constexpr std::chrono::seconds k_timeout{10};

// Starts `op` with a completion handler and runs the context until it
// completes; after `timeout`, `cancel` runs and the result is a timeout.
template <class Op, class Cancel>
boost::beast::error_code run(boost::asio::io_context& io, Op&& op, Cancel&& cancel,
                             std::chrono::milliseconds timeout = k_timeout) {
    boost::beast::error_code result;
    bool done = false;
    std::forward<Op>(op)([&](boost::beast::error_code ec, auto&&...) {
        result = ec;
        done = true;
    });
    io.restart();
    io.run_for(timeout);
    if (!done) {
        cancel();
        io.restart();
        io.run();
        return boost::beast::error::timeout;
    }
    return result;
}

}  // namespace korva::test::loopback
