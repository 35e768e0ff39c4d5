#include "hid/io/window_calls_app_detector.hpp"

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

namespace {

using service::session_socket::Clock;
using service::session_socket::StopWatch;

constexpr std::chrono::milliseconds focus_class_poll_interval{250};

}  // namespace

struct WindowCallsAppDetector::Shared {
    mutable std::shared_mutex mutex;
    State state;
};

namespace {

framework::Task<Expected<std::string>> fetch_focus_class(framework::dbus::Connection& bus) {
    auto call = framework::dbus::Message::method_call("org.gnome.Shell", "/org/gnome/Shell/Extensions/WindowsExt",
                                                      "org.gnome.Shell.Extensions.WindowsExt", "FocusClass");
    auto calling = bus.call(std::move(call));
    auto reply = co_await std::move(calling);
    if (!reply) co_return Expected<std::string>::failure(reply.error());
    auto focus_class = reply->single_string();
    if (!focus_class) co_return Expected<std::string>::failure("the reply is not one string");
    co_return std::move(*focus_class);
}

// Holds only a weak share of the state, and ends once the detector's stop
// fires, wherever it waits.
framework::Task<void> run_listener(RunningTask, std::weak_ptr<WindowCallsAppDetector::Shared> weak,
                                   std::shared_ptr<framework::OneShot> stop, std::shared_ptr<Clock> clock) {
    auto watching = StopWatch::watch(stop);
    const auto watch = co_await std::move(watching);
    auto address = framework::dbus::Connection::session_address();
    if (!address) {
        if (!watch->fired()) report(framework::LogLevel::Warn, "[Window Calls Extended] listener failed: " + address.error());
        co_return;
    }
    auto opening = open_bus(std::move(*address), *watch);
    auto opened = co_await std::move(opening);
    if (!opened) {
        if (!watch->fired()) report(framework::LogLevel::Warn, "[Window Calls Extended] listener failed: " + opened.error());
        co_return;
    }
    const auto bus = *opened;
    for (bool first = true; !watch->fired(); first = false) {
        if (!first) {
            auto pause = clock->sleep(focus_class_poll_interval, *watch);
            if (co_await std::move(pause)) break;
        }
        const auto armed = watch->arm([bus] { bus->cancel_calls(); });
        if (watch->fired()) break;
        auto fetching = fetch_focus_class(*bus);
        const auto focus_class = co_await std::move(fetching);
        const auto shared = weak.lock();
        if (watch->fired() || !shared) break;
        // An extension that fails its first call is taken as absent for good.
        if (!focus_class) {
            if (first) break;
            continue;
        }
        std::unique_lock lock(shared->mutex);
        shared->state.available = true;
        if (!focus_class->empty()) shared->state.focus_class = *focus_class;
    }
    bus->close();
}

}  // namespace

WindowCallsAppDetector::WindowCallsAppDetector() : WindowCallsAppDetector(nullptr) {}

WindowCallsAppDetector::WindowCallsAppDetector(std::shared_ptr<Clock> clock)
    : _shared(std::make_shared<Shared>()) {
    auto* runtime = framework::current_runtime();
    if (!runtime) return;
    boost::asio::co_spawn(boost::asio::make_strand(runtime->io()),
                          run_listener(RunningTask(), _shared, _stop.signal(), clock ? std::move(clock) : Clock::steady()),
                          boost::asio::detached);
}

std::string WindowCallsAppDetector::current_app_class() const {
    std::shared_lock lock(_shared->mutex);
    return _shared->state.focus_class;
}

bool WindowCallsAppDetector::available() const {
    std::shared_lock lock(_shared->mutex);
    return _shared->state.available;
}

}  // namespace device_manager::hid::io
