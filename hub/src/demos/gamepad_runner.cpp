#include "demos/gamepad_runner.hpp"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "framework/ordered_json.hpp"

namespace device_manager::demos::gamepad_runner {

namespace {

using framework::LogLevel;
using gamepad_map::GamepadParams;
using gamepad_map::XboxState;
using std::chrono::milliseconds;
using virtual_pad::RumbleShared;

constexpr milliseconds emit_interval{16};
constexpr milliseconds rate_window{1000};

// Runner to pad thread: unbounded, the pad side keeping only the newest.
class StateQueue {
public:
    // False once the pad thread has gone.
    bool send(const XboxState& s) {
        {
            std::lock_guard l(_mutex);
            if (!_receiver) return false;
            _states.push_back(s);
        }
        _cv.notify_one();
        return true;
    }
    void close() {
        {
            std::lock_guard l(_mutex);
            _closed = true;
        }
        _cv.notify_one();
    }
    // The newest of what has queued; none once closed and drained.
    std::optional<XboxState> newest() {
        std::unique_lock l(_mutex);
        _cv.wait(l, [&] { return _closed || !_states.empty(); });
        if (_states.empty()) return std::nullopt;
        const XboxState s = _states.back();
        _states.clear();
        return s;
    }
    void receiver_gone() {
        std::lock_guard l(_mutex);
        _receiver = false;
        _states.clear();
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<XboxState> _states;
    bool _closed = false;
    bool _receiver = true;
};

// The pad thread's one reply, which wakes the runner on its strand.
class Reply {
public:
    enum class Kind { Pending, Ready, Error, Died };
    explicit Reply(boost::asio::any_io_executor strand)
        : _strand(strand),
          _io(static_cast<boost::asio::io_context&>(boost::asio::query(strand, boost::asio::execution::context))
                  .get_executor()),
          _timer(strand) {
        _timer.expires_at(boost::asio::steady_timer::time_point::max());
    }
    // Takes the caller's reference along. The pad thread touches only the
    // runtime's plain executor; the strand, the timer and the reply itself
    // are handled and released on the runtime's threads.
    static void set(std::shared_ptr<Reply> r, Kind kind, std::string error = {}) {
        {
            std::lock_guard l(r->_mutex);
            if (r->_kind != Kind::Pending) return;
            r->_kind = kind;
            r->_error = std::move(error);
        }
        const auto io = r->_io;
        boost::asio::post(io, [r = std::move(r)]() mutable {
            // On the runner's strand: the wake cannot slip in between the
            // runner's look and its wait.
            auto& strand = r->_strand;
            boost::asio::post(strand, [r = std::move(r)] { r->_timer.cancel(); });
        });
    }
    Task<Kind> wait() {
        for (;;) {
            {
                std::lock_guard l(_mutex);
                if (_kind != Kind::Pending) co_return _kind;
            }
            co_await _timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }
    std::string error() {
        std::lock_guard l(_mutex);
        return _error;
    }

private:
    boost::asio::any_io_executor _strand;
    boost::asio::io_context::executor_type _io;
    boost::asio::steady_timer _timer;
    std::mutex _mutex;
    Kind _kind = Kind::Pending;
    std::string _error;
};

void pad_thread(std::shared_ptr<StateQueue> states, std::shared_ptr<Reply> reply,
                std::shared_ptr<RumbleShared> rumble, virtual_pad::PadFactory pads) {
    std::unique_ptr<virtual_pad::VirtualPad> pad;
    try {
        auto created = pads(rumble);
        if (!created) {
            states->receiver_gone();
            Reply::set(std::move(reply), Reply::Kind::Error, created.error());
            return;
        }
        pad = std::move(*created);
    } catch (...) {
        // A pad that could not even say why: the runner hears nothing.
        states->receiver_gone();
        Reply::set(std::move(reply), Reply::Kind::Died);
        return;
    }
    Reply::set(std::move(reply), Reply::Kind::Ready);
    try {
        while (const auto s = states->newest()) pad->present(*s);
    } catch (...) {
        // A pad that fails while plugged in ends its thread; the runner
        // notices at its next state.
    }
    log(LogLevel::Info, "[gamepad] Virtual pad thread exiting (unplugging)");
    pad.reset();
    states->receiver_gone();
}

class GamepadHandler final : public demo_link::Handler {
public:
    GamepadHandler(framework::AppHandle& app, ParamReceiver<GamepadParams> params,
                   std::shared_ptr<demo_link::Clock> clock, virtual_pad::PadFactory pads)
        : _app(app), _params(std::move(params)), _clock(std::move(clock)), _pads(std::move(pads)),
          _p(_params.current()) {}

    void on_connect_failed() override { emit_error("Could not connect to the haptic service."); }

    Task<bool> prepare() override {
        _rumble = std::make_shared<RumbleShared>();
        _states = std::make_shared<StateQueue>();
        auto reply = std::make_shared<Reply>(co_await boost::asio::this_coro::executor);
        try {
            std::thread(pad_thread, _states, reply, _rumble, _pads).detach();
        } catch (...) {
            Reply::set(reply, Reply::Kind::Died);
        }
        auto waiting = reply->wait();
        const auto kind = co_await std::move(waiting);
        if (kind == Reply::Kind::Ready) {
            log(LogLevel::Info, "[gamepad] Virtual Xbox 360 pad ready");
            _ready = _window_start = _last_emit = _clock->now();
            _frames = _hz = 0;
            co_return true;
        }
        if (kind == Reply::Kind::Error) {
            const auto text = reply->error();
            log(LogLevel::Error, "[gamepad] " + text);
            emit_error(text);
        } else {
            log(LogLevel::Error, "[gamepad] Virtual pad thread died during init");
        }
        _states->close();
        _states.reset();
        _rumble.reset();
        co_return false;
    }

    void on_frame(Frame& frame) override {
        const auto grip = device_frame::fast_parse_grip(frame.text);
        if (auto changed = _params.changed()) _p = *changed;
        gamepad_map::GamepadInputs in;
        in.orientation = {grip.x, grip.y, grip.z, grip.w};
        in.cursor = {frame.cursor.x, frame.cursor.y, frame.cursor.z};
        in.a = grip.a;
        in.b = grip.b;
        in.c = grip.c;
        _state = gamepad_map::map_inputs(in, _p);
        if (!_states->send(_state)) {
            log(LogLevel::Warn, "[gamepad] Virtual pad thread gone, stopping");
            _stop = true;
            return;
        }
        const double t = std::chrono::duration<double>(_clock->now() - _ready).count();
        const double fx = rumble_force(_p, _rumble->large.load(std::memory_order_relaxed),
                                       _rumble->small.load(std::memory_order_relaxed), t);
        frame.wire.write_cursor_force(frame.answer, frame.device_id, fx, 0, 0);
    }

    void on_sent() override {
        ++_frames;
        const auto now = _clock->now();
        if (std::chrono::duration_cast<milliseconds>(now - _window_start) >= rate_window) {
            _hz = _frames;
            _frames = 0;
            _window_start = now;
        }
        if (std::chrono::duration_cast<milliseconds>(now - _last_emit) < emit_interval) return;
        _last_emit = now;
        device_manager::ordered_json rumble = device_manager::ordered_json::object();
        rumble["large"] = _rumble->large.load(std::memory_order_relaxed);
        rumble["small"] = _rumble->small.load(std::memory_order_relaxed);
        device_manager::ordered_json payload = device_manager::ordered_json::object();
        payload["hz"] = _hz;
        payload["rumble"] = std::move(rumble);
        payload["state"] = gamepad_map::xbox_state_json(_state);
        try {
            _app.emit("gamepad-state", payload);
        } catch (...) {
            // A failed push is not the demo's matter; the next one follows.
        }
    }

    bool wants_stop() const override { return _stop; }

    void on_loop_end() override {
        if (_states) _states->close();
    }

private:
    void emit_error(const std::string& text) {
        try {
            _app.emit("gamepad-error", device_manager::ordered_json(text));
        } catch (...) {
        }
    }

    framework::AppHandle& _app;
    ParamReceiver<GamepadParams> _params;
    std::shared_ptr<demo_link::Clock> _clock;
    virtual_pad::PadFactory _pads;
    GamepadParams _p;
    std::shared_ptr<RumbleShared> _rumble;
    std::shared_ptr<StateQueue> _states;
    XboxState _state;
    std::chrono::steady_clock::time_point _ready, _window_start, _last_emit;
    std::uint32_t _frames = 0, _hz = 0;
    bool _stop = false;
};

}  // namespace

double rumble_force(const GamepadParams& p, std::uint8_t large, std::uint8_t small, double t) noexcept {
    if (!p.rumble_enabled || (large == 0 && small == 0)) return 0;
    return (std::sin(219.9114857512855 * t) * large / 255.0 + std::sin(565.4866776461628 * t) * small / 255.0) *
           p.rumble_gain;
}

Task<void> run(framework::AppHandle& app, std::string device_id, StopReceiver stop,
               ParamReceiver<GamepadParams> params) {
    auto running = run(app, std::move(device_id), std::move(stop), std::move(params),
                       demo_link::Services::platform(app), virtual_pad::platform_factory());
    co_await std::move(running);
}

Task<void> run(framework::AppHandle& app, std::string device_id, StopReceiver stop,
               ParamReceiver<GamepadParams> params, demo_link::Services services, virtual_pad::PadFactory pads) {
    GamepadHandler handler(app, std::move(params), services.clock, std::move(pads));
    demo_link::Spec spec{"gamepad", std::string(configure_json)};
    spec.cursor_preset = false;
    spec.log_retry_cancel = false;
    spec.configure_error = "Failed to configure session: ";
    auto linking = demo_link::run(std::move(spec), std::move(device_id), std::nullopt, std::move(stop), handler,
                                  std::move(services));
    co_await std::move(linking);
}

}  // namespace device_manager::demos::gamepad_runner
