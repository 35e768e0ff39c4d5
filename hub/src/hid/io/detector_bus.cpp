#include "hid/io/detector_bus.hpp"

namespace device_manager::hid::io {

using framework::dbus::Connection;
using framework::dbus::Message;
using service::session_socket::StopWatch;

framework::Task<Expected<std::shared_ptr<Connection>>> open_bus(std::string address, StopWatch& watch) {
    using Opened = Expected<std::shared_ptr<Connection>>;
    auto connecting = Connection::connect(std::move(address));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return connected;
    const auto bus = *connected;
    const auto armed = watch.arm([bus] { bus->cancel_calls(); });
    // A stop that fired before the arm never cancels it.
    if (watch.fired()) {
        bus->close();
        co_return Opened::failure("stopped");
    }
    auto registering = bus->hello();
    const auto registered = co_await std::move(registering);
    if (!registered) co_return Opened::failure(registered.error());
    co_return bus;
}

framework::Task<Expected<Message>> call_until_stopped(std::shared_ptr<Connection> bus, Message method_call,
                                                      StopWatch& watch) {
    const auto armed = watch.arm([bus] { bus->cancel_calls(); });
    if (watch.fired()) co_return Expected<Message>::failure("stopped");
    auto calling = bus->call(std::move(method_call));
    co_return co_await std::move(calling);
}

}  // namespace device_manager::hid::io
