#include "hid/manager/session_loop.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "framework/input_synth.hpp"
#include "framework/log.hpp"
#include "hid/io/key_state.hpp"
#include "hid/io/system_input_driver.hpp"
#include "hid/io/uinput_scroll.hpp"
#include "hid/manager/adapters.hpp"
#include "service/service_management.hpp"
#include "service/service_manager.hpp"
#include "hid/report.hpp"

namespace device_manager::hid::manager {

namespace ss = service::session_socket;
using framework::Task;
using Level = framework::LogLevel;

namespace {

void log(Level level, const std::string& message) { framework::log_write(level, log_target, message); }

std::mutex test_services_mutex;
std::function<SessionServices()> test_services;

constexpr std::chrono::seconds drain_limit{1};
constexpr std::chrono::seconds record_warning_interval{1};
constexpr std::size_t record_warning_bytes = 120;

// One message read off the socket, owned, handed from the reader to the loop.
struct Inbox {
    std::optional<ss::SessionSocket::Message::Kind> kind;
    std::string text;  // Text; the error text for Error
    std::shared_ptr<framework::Wakeup> space = std::make_shared<framework::Wakeup>();
};

// The socket's one reader: a wait the loop's other sources win never
// abandons a half-read message.
Task<void> read_socket(std::shared_ptr<ss::SessionSocket> socket, std::shared_ptr<ss::StopWatch> stop,
                       std::shared_ptr<Inbox> inbox, std::shared_ptr<framework::Wakeup> loop,
                       std::shared_ptr<framework::OneShot> done) {
    using Kind = ss::SessionSocket::Message::Kind;
    for (;;) {
        auto reading = socket->read(*stop);
        auto m = co_await std::move(reading);
        if (m.kind == Kind::Stopped) break;
        inbox->kind = m.kind;
        if (m.kind == Kind::Text) inbox->text.assign(m.text);
        else inbox->text = std::move(m.error);
        loop->notify();
        const bool last = m.kind == Kind::End || m.kind == Kind::Error || m.kind == Kind::Closed;
        if (last) break;
        auto waiting = inbox->space->wait();
        co_await std::move(waiting);
        if (stop->fired()) break;
    }
    done->fire();
}

// `task` raced against the cancel: none when the cancel fires first. The
// service manager's getters wait for its lock, which a start or a restart of
// the service holds for long; a cancelled wait leaves the task to finish on
// its own, into a slot nobody reads.
template <class T>
Task<std::optional<T>> until_cancelled(Task<T> task, std::shared_ptr<framework::OneShot> cancel) {
    using Result = framework::CancellableResult<T>;
    if (cancel->fired()) co_return std::nullopt;
    auto shared = std::make_shared<Result>();
    auto run = [](Task<T> t, std::shared_ptr<Result> s) -> Task<void> {
        std::optional<T> value;
        std::exception_ptr error;
        try {
            auto v = co_await std::move(t);
            value.emplace(std::move(v));
        } catch (...) {
            error = std::current_exception();
        }
        s->finish(std::move(value), error);
        s->wake();
    };
    const auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, run(std::move(task), shared), boost::asio::detached);
    auto waiting = Result::wait(std::move(shared), std::move(cancel));
    co_return co_await std::move(waiting);
}

std::string cut(std::string text, std::size_t bytes) {
    if (text.size() > bytes) text.resize(bytes);
    return text;
}

}  // namespace

SessionServices SessionServices::platform() {
    SessionServices s;
    s.ws_url = [] { return service::service_management::get_ws_url(); };
    s.service_version = [] { return service::service_management::get_service_version(); };
    s.with_preview = [](framework::AppHandle& app, std::string url) {
        return service::service_manager::with_preview_params(app, std::move(url));
    };
    s.monitors = [](framework::AppHandle& app) { return app.monitors(); };
    s.open_input = []() -> Expected<InputParts> {
        auto synth = framework::InputSynth::open();
        if (!synth) return Expected<InputParts>::failure(synth.error());
        auto keys = std::make_shared<io::KeyState>();
        auto scroll = io::create_uinput_scroll();
        InputParts parts;
        parts.driver = std::make_unique<io::SystemInputDriver>(std::move(*synth), std::move(scroll.device));
        parts.keys = std::make_shared<KeyStateKeys>(std::move(keys));
        return parts;
    };
    s.clock = ss::Clock::steady();
    return s;
}

SessionServices SessionServices::current() {
    std::lock_guard l(test_services_mutex);
    return test_services ? test_services() : platform();
}

void SessionServices::set_for_test(std::function<SessionServices()> services) {
    std::lock_guard l(test_services_mutex);
    test_services = std::move(services);
}

Collaborators platform_collaborators(framework::AppHandle& app) {
    Collaborators c;
    c.events = std::make_shared<AppEventSink>(app);
    c.application = std::make_shared<DetectorApplication>();
    c.browser = std::make_shared<BridgeCells>();
    c.clock = system_steady_clock();
    return c;
}

Task<RunOutcome> HIDManager::run(framework::AppHandle& app, std::string haptic_id,
                                 std::shared_ptr<framework::OneShot> cancel, api::SettingsReceiver settings_rx,
                                 std::shared_ptr<api::GestureQueue> gesture_rx, const SessionServices& services) {
    const RunOutcome cancelled;
    const auto ended = [](std::string reason) { return RunOutcome{std::move(reason), std::nullopt}; };
    const auto failed = [](std::string reason, std::string error) { return RunOutcome{std::move(reason), std::move(error)}; };
    const std::string no_input = "the desktop's input could not be opened";
    log(Level::Info, "Permissions granted, starting HID Manager");

    // An X server that accepts and never answers must not hold the run.
    std::optional<Expected<InputParts>> opened;
    try {
        auto opening = framework::off_workers_until(services.open_input, cancel);
        opened = co_await std::move(opening);
    } catch (const std::exception& e) {
        co_return failed(no_input, std::string("The input library's initialisation task panicked: ") + e.what());
    }
    if (!opened) {
        log(Level::Info, "[HID] Cancel received while starting");
        co_return cancelled;
    }
    if (!*opened) co_return failed(no_input, "Failed to initialize input driver: " + opened->error());
    auto threaded = io::create_threaded_driver(std::move((*opened)->driver));
    if (!threaded) co_return failed(no_input, "Failed to start the input output thread: " + threaded.error());
    std::shared_ptr<io::ChannelOutputDriver> driver = std::move(*threaded);
    set_output_driver(driver);
    set_held_keys(std::move((*opened)->keys));

    auto session = [&]() -> Task<RunOutcome> {
        const auto monitors = services.monitors(app);
        if (monitors.empty()) {
            log(Level::Warn, "[HID] No monitors available, tablet mode requires at least one monitor");
            co_return ended("no monitor is available");
        }
        set_monitors(monitors);

        auto getting_url = until_cancelled(services.ws_url(), cancel);
        const auto base_url = co_await std::move(getting_url);
        std::optional<std::string> version;
        if (base_url) {
            auto getting_version = until_cancelled(services.service_version(), cancel);
            version = co_await std::move(getting_version);
        }
        if (!version) {
            log(Level::Info, "[HID] Cancel received while starting");
            co_return cancelled;
        }
        auto url = services.with_preview(app, *base_url);
        url = service::service_management::with_profile_param(std::move(url), "hid", *version);
        const bool profile_in_url = url.find("profile=") != std::string::npos;

        auto watching = ss::StopWatch::watch(cancel);
        auto watch = co_await std::move(watching);
        std::shared_ptr<ss::SessionSocket> socket;
        for (int attempt = 1; attempt <= connect_attempts && !socket; ++attempt) {
            auto connecting = ss::connect(url, *watch, services.clock, services.handshake_timeout);
            auto connected = co_await std::move(connecting);
            if (std::holds_alternative<ss::Stopped>(connected)) {
                log(Level::Info, "[HID] Cancel received while connecting");
                co_return cancelled;
            }
            if (auto* s = std::get_if<std::unique_ptr<ss::SessionSocket>>(&connected)) {
                socket = std::move(*s);
                break;
            }
            log(Level::Warn, "Failed to connect to HID socket at " + url + " (attempt " + std::to_string(attempt) + "/" +
                                 std::to_string(connect_attempts) + "): " + std::get<std::string>(connected) +
                                 ", retrying...");
            if (attempt == connect_attempts) break;
            auto pausing = services.clock->sleep(retry_delay, *watch);
            if (co_await std::move(pausing)) {
                log(Level::Info, "[HID] Cancel received during retry delay");
                co_return cancelled;
            }
        }
        if (!socket)
            co_return failed("the device service could not be reached", "Failed to connect to HID socket at " + url +
                                                                            " after " + std::to_string(connect_attempts) +
                                                                            " attempts");

        auto getting_version_again = until_cancelled(services.service_version(), cancel);
        const auto version_again = co_await std::move(getting_version_again);
        if (!version_again) {
            log(Level::Info, "[HID] Cancel received while connecting");
            co_return cancelled;
        }
        set_wire_format(service::commands::WireFormat::for_version(*version_again));
        if (!profile_in_url) {
            const auto configure = service::service_management::profile_configure_message("hid");
            auto sending = socket->send(configure, *watch);
            const auto sent = co_await std::move(sending);
            if (sent.kind == ss::SessionSocket::SendResult::Kind::Stopped) {
                log(Level::Info, "[HID] Cancel received while sending force feedback");
                co_return cancelled;
            }
            if (sent.kind == ss::SessionSocket::SendResult::Kind::Failed)
                log(Level::Warn, "[HID] Failed to send session profile configure: " + sent.error);
        }
        bool settings_on_first_frame = true;
        const std::string service_ended = "the device service ended the session";

        const auto ex = co_await boost::asio::this_coro::executor;
        auto wake = std::make_shared<framework::Wakeup>();
        settings_rx.subscribe(wake);
        gesture_rx->set_wakeup(wake);
        framework::when_fired(ex, cancel, [weak = std::weak_ptr<framework::Wakeup>(wake)] {
            if (auto w = weak.lock()) w->notify();
        });

        auto inbox = std::make_shared<Inbox>();
        auto reader_stop = std::make_shared<framework::OneShot>();
        auto reader_watching = ss::StopWatch::watch(reader_stop);
        auto reader_watch = co_await std::move(reader_watching);
        auto reader_done = std::make_shared<framework::OneShot>();
        boost::asio::co_spawn(ex, read_socket(socket, reader_watch, inbox, wake, reader_done), boost::asio::detached);

        std::minstd_rand rng(std::random_device{}());
        auto last_record_warning = services.clock->now() - record_warning_interval;
        std::string force;
        std::optional<RunOutcome> outcome;
        using Kind = ss::SessionSocket::Message::Kind;
        while (!outcome) {
            int source = -1;
            while (source < 0) {
                const unsigned first = rng() % 4;
                for (unsigned i = 0; i < 4 && source < 0; ++i) {
                    const int s = int((first + i) % 4);
                    if (s == 0 && cancel->fired()) source = 0;
                    else if (s == 1 && settings_rx.has_changed()) source = 1;
                    else if (s == 2) {
                        if (auto set = gesture_rx->try_receive()) {
                            install_gestures(std::move(*set));
                            source = 2;
                        }
                    } else if (s == 3 && inbox->kind) source = 3;
                }
                if (source < 0) {
                    auto waiting = wake->wait();
                    co_await std::move(waiting);
                }
            }
            if (source == 0) {
                log(Level::Info, "[HID] Cancel signal received, stopping HID loop");
                outcome = cancelled;
            } else if (source == 1) {
                apply_settings(settings_rx.take());
            } else if (source == 3) {
                const auto kind = *inbox->kind;
                inbox->kind.reset();
                if (kind == Kind::End) outcome = ended(service_ended);
                else if (kind == Kind::Error) {
                    log(Level::Info, "[HID] Observation Websocket read error: " + inbox->text);
                    outcome = ended("the connection to the device service failed");
                } else if (kind == Kind::Closed) {
                    log(Level::Info, "[HID] Observation Websocket disconnected");
                    outcome = ended(service_ended);
                } else if (kind == Kind::Binary) {
                    inbox->space->notify();
                } else {
                    const auto error = process_data_from_controller(inbox->text);
                    inbox->space->notify();
                    if (error && error->kind == ControllerFrameError::Kind::MissingDevice) {
                        if (_c.events) _c.events->emit("hid-device-disconnected", nullptr);
                        log(Level::Error, "[HID] Missing device: " + error->key);
                        outcome = ended(error->key.starts_with("torvik") ? "the arm is not connected"
                                                                         : "the grip is not connected");
                        break;
                    }
                    if (error) {
                        // An unreadable record (or a text that is no JSON at
                        // all) is still answered, on the previous frame.
                        const auto now = services.clock->now();
                        if (now - last_record_warning >= record_warning_interval) {
                            last_record_warning = now;
                            log(Level::Error, cut("[HID] Device: " + error->key + " Error: " + error->reason,
                                                  record_warning_bytes));
                        }
                    }
                    if (settings_on_first_frame) {
                        settings_on_first_frame = false;
                        const auto current = settings();
                        apply_settings(current);
                    }
                    process_frame();
                    write_force_feedback_message(force, haptic_id);
                    auto sending = socket->send(force, *watch);
                    const auto sent = co_await std::move(sending);
                    if (sent.kind == ss::SessionSocket::SendResult::Kind::Stopped) {
                        log(Level::Info, "[HID] Cancel received while sending force feedback");
                        outcome = cancelled;
                    } else if (sent.kind == ss::SessionSocket::SendResult::Kind::Failed) {
                        outcome = failed("sending to the device service failed", sent.error);
                    }
                    // Ended: the stream went under the send, and the reader's
                    // next message says how; the run ends on that.
                }
            }
        }
        reader_stop->fire();
        inbox->space->notify();
        auto reader_ending = reader_done->wait();
        co_await std::move(reader_ending);
        co_return std::move(*outcome);
    };
    auto running = session();
    auto outcome = co_await std::move(running);

    // The releases reach the desktop before the run reports its end.
    set_output_driver(nullptr);
    auto draining = framework::off_workers([driver] { return driver->drain(std::chrono::steady_clock::now() + drain_limit); });
    co_await std::move(draining);
    co_return outcome;
}

Task<api::RunEnd> run_session_task(api::SessionStart start) {
    auto& app = *start.app;
    auto running = run_session_task(std::move(start), SessionServices::current(), platform_collaborators(app));
    co_return co_await std::move(running);
}

Task<api::RunEnd> run_session_task(api::SessionStart start, SessionServices services, Collaborators collaborators) {
    auto made = make_hid_manager(std::move(collaborators), start.settings, start.gestures_dir);
    if (!made) {
        report(framework::LogLevel::Warn, "[HID] run error: " + made.error());
        co_return "the pointing device could not start";
    }
    auto manager = std::move(*made);
    auto running = manager->run(*start.app, start.haptic_id, start.cancel, std::move(start.settings_rx),
                                std::move(start.gesture_rx), services);
    auto outcome = co_await std::move(running);
    if (outcome.error) report(framework::LogLevel::Warn, "[HID] run error: " + *outcome.error);
    manager.reset();
    co_return std::move(outcome.reason);
}

}  // namespace device_manager::hid::manager
