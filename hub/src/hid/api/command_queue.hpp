#pragma once

// The command queue behind HIDHandle, shared by the handle and the actor.

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "hid/api/handle.hpp"

namespace device_manager::hid::api {

struct CommandQueue {
    explicit CommandQueue(const boost::asio::any_io_executor& ex) : channel(ex, command_queue_capacity) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, HIDCommand)> channel;
    std::shared_ptr<framework::Wakeup> wakeup = std::make_shared<framework::Wakeup>();
    std::atomic<bool> senders_gone{false};
    // Set by the actor's end. A closed channel keeps what it buffered, and
    // with it the replies its senders wait on: the actor takes the buffered
    // commands first, and no send gets in once this is set.
    std::mutex gate;
    bool ended = false;
};

}  // namespace device_manager::hid::api
