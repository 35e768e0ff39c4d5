#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

namespace device_manager::framework {

// A strand for coroutines that hand work to one another in lock step: a
// hand-off made on the strand runs next on the same thread, instead of
// waking another worker for each one. On the runtime's lockstep() context
// no other worker is there to wake at all.
inline auto lockstep_strand(boost::asio::io_context& io) {
    return boost::asio::make_strand(
        boost::asio::prefer(io.get_executor(), boost::asio::execution::relationship.continuation));
}

}  // namespace device_manager::framework
