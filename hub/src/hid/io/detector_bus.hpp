#pragma once

// A detector task's connection to a bus and its calls, each raced against the
// detector's stop: a bus that accepts and never answers would otherwise hold
// the task until libdbus's own 25 s time-out.

#include <memory>
#include <string>

#include "framework/dbus.hpp"
#include "framework/expected.hpp"
#include "framework/runtime.hpp"
#include "service/session_socket.hpp"

namespace device_manager::hid::io {

// A private connection to the bus at `address`, registered with "Hello";
// fails at once, closed, when the stop fires first.
framework::Task<Expected<std::shared_ptr<framework::dbus::Connection>>> open_bus(
    std::string address, service::session_socket::StopWatch& watch);

// The reply to `method_call`, or a failure when the stop fires first.
framework::Task<Expected<framework::dbus::Message>> call_until_stopped(
    std::shared_ptr<framework::dbus::Connection> bus, framework::dbus::Message method_call,
    service::session_socket::StopWatch& watch);

}  // namespace device_manager::hid::io
