#include "demos/demo_link.hpp"

#include <cstdio>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/integrations.hpp"
#include "service/service_management.hpp"

namespace device_manager::demos::demo_link {

namespace {

using framework::LogLevel;
using service::session_socket::SessionSocket;
using service::session_socket::StopWatch;
using Kind = SessionSocket::Message::Kind;

class Link {
public:
    Link(Spec spec, std::string device_id, std::optional<std::string> preset, Handler& handler, Services services)
        : _spec(std::move(spec)),
          _device_id(std::move(device_id)),
          _preset(std::move(preset)),
          _handler(handler),
          _services(std::move(services)),
          _cursor(_device_id) {
        _answer.reserve(256);
    }

    Task<Ended> run(StopReceiver stop) {
        auto watching = StopWatch::watch(std::move(stop));
        _watch = co_await std::move(watching);
        say(LogLevel::Info, "Starting runner for device " + _device_id);
        auto connecting = connect();
        auto socket = co_await std::move(connecting);
        if (!socket) {
            auto resuming = resume_when_no_force_session();
            co_await std::move(resuming);
            co_return Ended::NeverOpened;
        }
        auto preparing = _handler.prepare();
        if (!co_await std::move(preparing)) co_return Ended::Stopped;
        auto looping = frame_loop(*socket);
        co_await std::move(looping);
        co_return Ended::Stopped;
    }

private:
    void say(LogLevel level, std::string_view text) { log(level, std::string("[").append(_spec.tag).append("] ").append(text)); }

    // The configured socket, or none on one of the connect exits.
    Task<std::unique_ptr<SessionSocket>> connect() {
        auto addressing = _services.ws_url();
        const auto url = co_await std::move(addressing);
        std::unique_ptr<SessionSocket> socket;
        for (int attempt = 1; attempt <= connect_attempts && !socket; ++attempt) {
            auto opening = service::session_socket::connect(url, *_watch, _services.handshake_timeout);
            auto opened = co_await std::move(opening);
            if (std::holds_alternative<service::session_socket::Stopped>(opened)) {
                say(LogLevel::Info, "Cancel received while connecting");
                co_return nullptr;
            }
            if (auto* s = std::get_if<std::unique_ptr<SessionSocket>>(&opened)) {
                socket = std::move(*s);
                break;
            }
            say(LogLevel::Warn, "Connect failed (attempt " + std::to_string(attempt) + "/" +
                                    std::to_string(connect_attempts) + "): " + std::get<std::string>(opened));
            if (attempt == connect_attempts) break;
            auto waiting = _services.clock->sleep(retry_wait, *_watch);
            if (co_await std::move(waiting)) {
                if (_spec.log_retry_cancel) say(LogLevel::Info, "Cancel received during retry delay");
                co_return nullptr;
            }
        }
        if (!socket) {
            say(LogLevel::Error, "Failed to connect after " + std::to_string(connect_attempts) + " attempts");
            _handler.on_connect_failed();
            co_return nullptr;
        }
        auto versioning = _services.service_version();
        _wire = service::commands::WireFormat::for_version(co_await std::move(versioning));
        auto configuring = socket->send(_spec.configure);
        if (const auto error = co_await std::move(configuring)) {
            say(LogLevel::Error, std::string(_spec.configure_error) + *error);
            co_return nullptr;
        }
        co_return socket;
    }

    // A runner that never opened its session leaves no session end behind
    // for the events client to resume the pointing device on.
    Task<void> resume_when_no_force_session() {
        auto finding = _services.force_sessions();
        const auto sessions = co_await std::move(finding);
        if (!sessions.empty()) co_return;
        auto resuming = _services.resume_pointing_device();
        co_await std::move(resuming);
    }

    Task<void> frame_loop(SessionSocket& socket) {
        _handler.on_open();
        bool first_pending = _spec.cursor_preset;
        for (;;) {
            if (_watch->fired()) {
                say(LogLevel::Info, "Cancel received, stopping");
                break;
            }
            _handler.on_pass();
            auto reading = socket.read(*_watch);
            const auto message = co_await std::move(reading);
            if (message.kind == Kind::Stopped) {
                say(LogLevel::Info, "Cancel received, stopping");
                break;
            }
            if (message.kind == Kind::End) break;
            if (message.kind == Kind::Error) {
                say(LogLevel::Error, "WS read error: " + message.error);
                break;
            }
            if (message.kind == Kind::Closed) {
                say(LogLevel::Info, "WS closed");
                break;
            }
            if (message.kind == Kind::Binary) continue;

            const auto cursor = _cursor(message.text);
            if (!cursor) {
                // The service answers only what we send: left unanswered, a
                // snapshot without the arm (not bound yet, unplugged) would
                // stall the demo for good. The pause keeps an absent arm
                // from spinning the loop.
                auto pausing = _services.clock->sleep(absent_arm_pause, *_watch);
                if (co_await std::move(pausing)) continue;
                _answer.clear();
                _wire.write_cursor_force(_answer, _device_id, 0, 0, 0);
                auto sending = socket.send(_answer);
                if (const auto error = co_await std::move(sending)) {
                    say(LogLevel::Error, "WS send error: " + *error);
                    break;
                }
                continue;
            }
            if (first_pending) {
                first_pending = false;
                const bool pellan = device_frame::names_pellan(message.text);
                const bool left = device_frame::names_left_handed(message.text);
                _handler.on_first_frame(pellan, left);
                const auto preset = device_frame::cursor_preset_json(
                    _device_id, pellan, _preset ? std::optional<std::string_view>(*_preset) : std::nullopt);
                if (preset) {
                    auto sending = socket.send(*preset);
                    if (const auto error = co_await std::move(sending)) {
                        say(LogLevel::Error, "WS preset send error: " + *error);
                        break;
                    }
                    continue;
                }
            }
            _answer.clear();
            Handler::Frame frame{message.text, *cursor, _wire, _device_id, _answer};
            _handler.on_frame(frame);
            if (_handler.wants_stop()) break;
            if (_answer.empty()) continue;
            auto sending = socket.send(_answer);
            if (const auto error = co_await std::move(sending)) {
                say(LogLevel::Error, "WS send error: " + *error);
                break;
            }
            _handler.on_sent();
        }
        _handler.on_loop_end();
        // The stop procedure.
        _answer.clear();
        _wire.write_cursor_force(_answer, _device_id, 0, 0, 0);
        auto zeroing = socket.send(_answer);
        co_await std::move(zeroing);
        auto closing = socket.close();
        co_await std::move(closing);
        say(LogLevel::Info, "Runner stopped");
    }

    Spec _spec;
    std::string _device_id;
    std::optional<std::string> _preset;
    Handler& _handler;
    Services _services;
    device_frame::CursorReader _cursor;
    std::shared_ptr<StopWatch> _watch;
    service::commands::WireFormat _wire = service::commands::WireFormat::vector();
    std::string _answer;
};

std::mutex test_services_mutex;
std::function<Services(framework::AppHandle&)> test_services;

}  // namespace

Services Services::for_app(framework::AppHandle& app) {
    std::lock_guard l(test_services_mutex);
    return test_services ? test_services(app) : platform(app);
}

void Services::set_for_test(std::function<Services(framework::AppHandle&)> services) {
    std::lock_guard l(test_services_mutex);
    test_services = std::move(services);
}

std::string detected_text(std::string_view tag, bool pellan, bool left, double scale) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", scale);
    return std::string("[").append(tag) + "] Detected " + (pellan ? "pellan" : "torvik3") + " (" + (left ? "left" : "right") +
           "-handed), workspaceScale=" + text;
}

Services Services::platform(framework::AppHandle& app) {
    Services s;
    s.ws_url = [] { return service::service_management::get_ws_url(); };
    s.service_version = [] { return service::service_management::get_service_version(); };
    s.force_sessions = [&app] { return service::integrations::find_active_force_sessions(app); };
    s.resume_pointing_device = PointingDevice::platform().resume;
    s.clock = Clock::steady();
    return s;
}

Task<Ended> run(Spec spec, std::string device_id, std::optional<std::string> preset_override, StopReceiver stop,
                Handler& handler, Services services) {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto link = std::make_unique<Link>(std::move(spec), std::move(device_id), std::move(preset_override), handler,
                                       std::move(services));
    auto running = boost::asio::co_spawn(strand, link->run(std::move(stop)), boost::asio::use_awaitable);
    co_return co_await std::move(running);
}

}  // namespace device_manager::demos::demo_link
