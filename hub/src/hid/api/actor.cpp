#include "hid/api/actor.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "framework/lockstep_strand.hpp"
#include "framework/log.hpp"
#include "hid/api/browser_url_receiver.hpp"
#include "hid/api/management.hpp"
#include "hid/dsl/loader.hpp"
#include "hid/manager/debug_state.hpp"
#include "hid/manager/session_loop.hpp"
#include "service/integrations.hpp"
#include "hid/report.hpp"

namespace device_manager::hid::api {

namespace {

// A run's cancel: fired by the message, and by the release of the run.
class CancelSender {
public:
    CancelSender() = default;
    CancelSender(CancelSender&&) = default;
    CancelSender& operator=(CancelSender&&) = default;
    ~CancelSender() { send(); }
    void send() const {
        if (signal) signal->fire();
    }
    std::shared_ptr<framework::OneShot> signal = std::make_shared<framework::OneShot>();
};

// A run that ended on its own, told by its task.
struct RunEnded {
    std::uint64_t run = 0;
    std::string reason;
};
using RunEndQueue = framework::UnboundedQueue<RunEnded>;

struct Runner {
    std::uint64_t id = 0;  // which registration started it
    CancelSender cancel_tx;
    std::shared_ptr<GestureQueue> gestures_tx;
    std::shared_ptr<framework::OneShot> ended;  // the task's end, whatever its outcome
    // The run's own settings: only records of its arm's family reach it.
    DeviceKind family = DeviceKind::Pellan;
    std::shared_ptr<SettingsCell> settings;
};

struct Actor {
    framework::AppHandle* app;
    std::string gestures_dir;
    std::optional<RegisteredHIDPair> registered_pair;
    std::optional<Runner> runner;
    CommandReceiver cmd_rx;
    SettingsReceiver settings_rx;
    std::shared_ptr<GestureQueue> gesture_rx;
    ActorParts parts;
    // The newest record the page sent for each family, by DeviceKind.
    std::array<std::optional<HIDSettings>, 3> from_page{};
    std::shared_ptr<RunEndQueue> run_ends = std::make_shared<RunEndQueue>();
    std::uint64_t runs_started = 0;

    // Takes a record the page sent and hands it to a run of its family.
    void take_settings() {
        if (!settings_rx.has_changed()) return;
        auto s = settings_rx.take();
        if (runner && runner->family == s.device_kind) runner->settings->publish(s);
        from_page[static_cast<std::size_t>(s.device_kind)] = std::move(s);
    }

    // Cancels the run without waiting for it; the loop ends on its own.
    void cancel_runner() {
        if (!runner) return;
        runner->cancel_tx.send();
        runner->gestures_tx->close();
        runner.reset();
    }

    void register_pair(RegisteredHIDPair pair) {
        cancel_runner();
        take_settings();
        const auto family = arm_family(pair.haptic_device.kind);
        const auto& newest = from_page[static_cast<std::size_t>(family)];
        auto settings = newest ? *newest : management::family_settings(*app, family);
        Runner r;
        r.id = ++runs_started;
        r.gestures_tx = std::make_shared<GestureQueue>();
        r.ended = std::make_shared<framework::OneShot>();
        r.family = family;
        r.settings = std::make_shared<SettingsCell>(settings);
        registered_pair = pair;
        report(framework::LogLevel::Info, "[HID] Registered haptic device " + pair.haptic_device.id);
        report(framework::LogLevel::Info, "[HID] Registered pointer device " + pair.pointer_device.id);
        SessionStart start{app,
                           pair.haptic_device.id,
                           pair.haptic_device.kind,
                           r.cancel_tx.signal,
                           SettingsReceiver(r.settings),
                           std::move(settings),
                           gestures_dir,
                           r.gestures_tx};
        boost::asio::co_spawn(framework::lockstep_strand(app->runtime().lockstep()), parts.run_session(std::move(start)),
                              [ended = r.ended, ends = run_ends, id = r.id](std::exception_ptr failure, RunEnd end) {
                                  if (failure) end = "the pointing device failed";
                                  if (end) ends->send({id, std::move(*end)});
                                  ended->fire();
                              });
        runner.emplace(std::move(r));
        parts.bridge_start(*app);
    }

    void unregister() {
        cancel_runner();
        registered_pair.reset();
        parts.bridge_stop();
        manager::clear_hid_debug_state();
    }

    // Only the current run's end counts: a registration or an unregister
    // since has already let that run go. The pair waits in the suspension's
    // slot for its devices and the service, not for a session's end.
    void run_ended(RunEnded e) {
        if (!runner || runner->id != e.run || !registered_pair) return;
        runner->gestures_tx->close();
        runner.reset();
        service::integrations::suspended_hid_pair().keep(*registered_pair, service::integrations::HidWait::Devices);
        registered_pair.reset();
        parts.bridge_stop();
        manager::clear_hid_debug_state();
        framework::log_write(framework::LogLevel::Info, "device_manager::hid::api",
                             "[HID] The pointing device stopped: " + e.reason +
                                 "; it resumes when the service or its devices come back");
        device_manager::ordered_json payload;
        payload["reason"] = std::move(e.reason);
        app->emit(std::string(run_ended_event), payload);
    }

    GestureMessages load(const std::string& text) {
        auto compiled = dsl::compile_gesture_file(text);
        if (!compiled.ok()) return std::move(compiled.messages);
        if (!runner) return {"No HID pair registered"};
        runner->gestures_tx->send(std::move(compiled.gestures));
        return {};
    }

    framework::Task<void> stop_run() {
        if (!runner) co_return;
        runner->cancel_tx.send();
        if (!runner->ended->fired()) {
            auto over = std::make_shared<framework::OneShot>();
            const auto ex = co_await boost::asio::this_coro::executor;
            boost::asio::steady_timer limit(ex, parts.stop_limit);
            limit.async_wait([over](boost::system::error_code) { over->fire(); });
            framework::when_fired(limit.get_executor(), runner->ended, [over] { over->fire(); });
            auto waiting = over->wait();
            co_await std::move(waiting);
            limit.cancel();
            if (!runner->ended->fired()) {
                report(framework::LogLevel::Warn, "[HID] The session loop did not end within " +
                                std::to_string(parts.stop_limit.count()) + " ms of its cancel; going on without it");
            }
        }
        runner->gestures_tx->close();
        runner.reset();
    }

    void end() {
        parts.bridge_stop();
        runner.reset();
        gesture_rx->close();
        run_ends->close();
        cmd_rx.close();
    }
};

struct SettingsSeen {};
struct QueueClosed {};
using Event = std::variant<SettingsSeen, GestureSet, HIDCommand, QueueClosed, RunEnded>;

framework::Task<void> run_actor(Actor a) {
    const auto wake = a.cmd_rx.wakeup();
    a.settings_rx.subscribe(wake);
    a.gesture_rx->set_wakeup(wake);
    a.run_ends->set_wakeup(wake);
    std::minstd_rand rng(std::random_device{}());
    std::optional<ReplyTo<Signal>> shutdown_reply;
    for (;;) {
        std::optional<Event> event;
        for (;;) {
            const unsigned first = rng() % 4;
            for (unsigned i = 0; i < 4 && !event; ++i) {
                switch ((first + i) % 4) {
                case 0:
                    if (a.settings_rx.has_changed()) {
                        a.take_settings();
                        event.emplace(SettingsSeen{});
                    }
                    break;
                case 1:
                    if (auto set = a.gesture_rx->try_receive()) event.emplace(std::move(*set));
                    break;
                case 2:
                    if (auto end = a.run_ends->try_receive()) event.emplace(std::move(*end));
                    break;
                default:
                    if (auto c = a.cmd_rx.try_receive()) event.emplace(std::move(*c));
                    else if (a.cmd_rx.senders_gone()) event.emplace(QueueClosed{});
                }
            }
            if (event) break;
            auto waiting = wake->wait();
            co_await std::move(waiting);
        }
        bool ending = false;
        if (std::holds_alternative<GestureSet>(*event)) {
            if (a.runner) a.runner->gestures_tx->send(std::move(std::get<GestureSet>(*event)));
            a.app->emit("gestures-reloaded", nullptr);
        } else if (auto* end = std::get_if<RunEnded>(&*event)) {
            a.run_ended(std::move(*end));
        } else if (std::holds_alternative<QueueClosed>(*event)) {
            auto stopping = a.stop_run();
            co_await std::move(stopping);
            ending = true;
        } else if (auto* command = std::get_if<HIDCommand>(&*event)) {
            if (auto* c = std::get_if<RegisterPairAndRun>(command)) a.register_pair(std::move(c->pair));
            else if (auto* c = std::get_if<Unregister>(command)) {
                a.unregister();
                c->reply.send(Signal{});
            } else if (auto* c = std::get_if<GetRegisteredHIDPair>(command)) c->reply.send(a.registered_pair);
            else if (auto* c = std::get_if<LoadDslGestures>(command)) c->reply.send(a.load(c->text));
            else if (auto* c = std::get_if<Shutdown>(command)) {
                auto stopping = a.stop_run();
                co_await std::move(stopping);
                a.parts.bridge_stop();
                // Answered once the actor has gone: a command sent after
                // the shutdown returns then finds it ended.
                shutdown_reply.emplace(std::move(c->reply));
                ending = true;
            }
        }
        if (ending) break;
    }
    a.end();
    if (shutdown_reply) shutdown_reply->send(Signal{});
}

}  // namespace

ActorParts ActorParts::platform() {
    ActorParts p;
    p.run_session = [](SessionStart start) { return manager::run_session_task(std::move(start)); };
    p.bridge_start = [](framework::AppHandle& app) {
        if (auto r = browser_url_receiver::start(app.runtime()); !r) {
            report(framework::LogLevel::Warn, "[HID] Browser extension server unavailable: " + r.error());
            report(framework::LogLevel::Warn, "[HID] Web-based app detection (SketchUp, Onshape) will not work.");
        }
        browser_url_receiver::HID_ACTIVE = true;
    };
    p.bridge_stop = [] { browser_url_receiver::stop(); };
    return p;
}

void spawn_hid_actor(framework::AppHandle& app, CommandReceiver cmd_rx, SettingsReceiver settings_rx,
                     std::shared_ptr<GestureQueue> gesture_rx, std::string gestures_dir, ActorParts parts) {
    Actor a{&app, std::move(gestures_dir), std::nullopt, std::nullopt, std::move(cmd_rx), std::move(settings_rx),
            std::move(gesture_rx), std::move(parts), {}};
    app.runtime().spawn(run_actor(std::move(a)));
}

}  // namespace device_manager::hid::api
