#include "hid/io/atspi_app_detector.hpp"

#include <iostream>
#include <shared_mutex>

#include <boost/asio/strand.hpp>

#include "framework/async.hpp"
#include "framework/dbus.hpp"
#include "framework/runtime.hpp"
#include "framework/runtime_current.hpp"
#include "hid/io/detector_bus.hpp"
#include "service/session_socket.hpp"
#include "hid/report.hpp"

namespace device_manager::hid::io {

struct AtSpiAppDetector::Shared {
    mutable std::shared_mutex mutex;
    std::string name;
};

namespace {

using framework::dbus::Connection;
using framework::dbus::Message;
using service::session_socket::StopWatch;
using Opened = Expected<std::shared_ptr<Connection>>;

// The standard way: the session bus names the accessibility bus's address.
framework::Task<Opened> open_accessibility_bus(StopWatch& watch) {
    const auto session_address = Connection::session_address();
    if (!session_address) co_return Opened::failure(session_address.error());
    auto opening = open_bus(*session_address, watch);
    const auto session = co_await std::move(opening);
    if (!session) co_return session;
    const auto bus = *session;
    auto calling =
        call_until_stopped(bus, Message::method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"), watch);
    const auto reply = co_await std::move(calling);
    bus->close();
    if (!reply) co_return Opened::failure(reply.error());
    const auto address = reply->single_string();
    if (!address) co_return Opened::failure("GetAddress did not answer an address");
    auto connecting = open_bus(*address, watch);
    co_return co_await std::move(connecting);
}

framework::Task<Expected<std::monostate>> run_listener(std::weak_ptr<AtSpiAppDetector::Shared> weak,
                                                       StopWatch& watch) {
    using Done = Expected<std::monostate>;
    auto opening = open_accessibility_bus(watch);
    auto opened = co_await std::move(opening);
    if (!opened) co_return Done::failure(opened.error());
    const auto bus = *opened;
    auto subscribing = bus->subscribe("signal", "org.a11y.atspi.Event.Window", "Activate");
    Expected<framework::dbus::SignalStream> subscribed = Expected<framework::dbus::SignalStream>::failure("stopped");
    {
        const auto armed = watch.arm([bus] { bus->cancel_calls(); });
        if (!watch.fired()) subscribed = co_await std::move(subscribing);
    }
    if (!subscribed) {
        bus->close();
        co_return Done::failure(subscribed.error());
    }
    auto stream = *subscribed;
    while (!watch.fired()) {
        std::optional<Message> signal;
        {
            const auto armed = watch.arm([&stream] { stream.cancel(); });
            auto waiting = stream.next();
            signal = co_await std::move(waiting);
        }
        if (!signal) break;
        const auto sender = signal->sender();
        if (sender.empty()) continue;
        auto get = Message::method_call(sender, "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Properties", "Get");
        if (!get.append_strings({"org.a11y.atspi.Accessible", "Name"})) continue;
        auto calling = call_until_stopped(bus, std::move(get), watch);
        const auto reply = co_await std::move(calling);
        if (!reply) continue;
        const auto name = reply->variant_string();
        const auto shared = weak.lock();
        if (!shared) break;
        if (!name || name->empty()) continue;
        std::unique_lock lock(shared->mutex);
        shared->name = *name;
    }
    bus->close();
    co_return std::monostate{};
}

framework::Task<void> listener_task(RunningTask, std::weak_ptr<AtSpiAppDetector::Shared> weak,
                                    std::shared_ptr<framework::OneShot> stop) {
    auto watching = StopWatch::watch(stop);
    const auto watch = co_await std::move(watching);
    auto listening = run_listener(std::move(weak), *watch);
    const auto done = co_await std::move(listening);
    if (!done && !watch->fired()) report(framework::LogLevel::Warn, "[AT-SPI] listener failed: " + done.error());
}

}  // namespace

AtSpiAppDetector::AtSpiAppDetector() : _shared(std::make_shared<Shared>()) {
    auto* runtime = framework::current_runtime();
    if (!runtime) return;
    boost::asio::co_spawn(boost::asio::make_strand(runtime->io()), listener_task(RunningTask(), _shared, _stop.signal()),
                          boost::asio::detached);
}

std::string AtSpiAppDetector::current_app_name() const {
    std::shared_lock lock(_shared->mutex);
    return _shared->name;
}

}  // namespace device_manager::hid::io
