#pragma once

// The command queue behind HIDHandle, shared by the handle and the actor.

#include <atomic>
#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "hid/api/handle.hpp"

namespace device_manager::hid::api {

struct CommandQueue {
    explicit CommandQueue(const boost::asio::any_io_executor& ex) : channel(ex, command_queue_capacity) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, HIDCommand)> channel;
    std::shared_ptr<framework::Wakeup> wakeup = std::make_shared<framework::Wakeup>();
    std::atomic<bool> senders_gone{false};
};

}  // namespace device_manager::hid::api
