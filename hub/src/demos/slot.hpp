#pragma once

// One slot per demo: at most one runner, every start a restart (the old
// runner stopped and waited for first), a stop that wins over a start still
// under way, and live parameters that reach the runner without waiting.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/async.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"

namespace device_manager::demos {

template <class T>
using Task = framework::Task<T>;

constexpr std::string_view log_target = "device_manager::demos";
inline void log(framework::LogLevel level, std::string_view message) {
    framework::log_write(level, log_target, message);
}

// The runner's stop signal, fired by the stop message or when the sender goes.
using StopReceiver = std::shared_ptr<framework::OneShot>;
class StopSender {
public:
    StopSender() : _signal(std::make_shared<framework::OneShot>()) {}
    StopSender(StopSender&& o) noexcept = default;
    StopSender& operator=(StopSender&&) = delete;
    ~StopSender() {
        if (_signal) _signal->fire();
    }
    void send() { _signal->fire(); }
    StopReceiver receiver() const { return _signal; }

private:
    std::shared_ptr<framework::OneShot> _signal;
};

// A latest-value cell: one current value and its version, the number of live
// receivers, and a closed mark set when the sender goes.
template <class P>
class ParamCell {
public:
    explicit ParamCell(P initial) : _value(std::move(initial)) {}

    // False when closed or nobody receives.
    bool set(const P& value) {
        std::lock_guard l(_mutex);
        if (_closed || _receivers == 0) return false;
        _value = value;
        ++_version;
        return true;
    }
    void close() {
        std::lock_guard l(_mutex);
        _closed = true;
    }
    // The value when its version is newer than `seen`, which then advances.
    std::optional<P> newer_than(std::uint64_t& seen) const {
        std::lock_guard l(_mutex);
        if (_closed || _version == seen) return std::nullopt;
        seen = _version;
        return _value;
    }
    P value() const {
        std::lock_guard l(_mutex);
        return _value;
    }
    void add_receiver() {
        std::lock_guard l(_mutex);
        ++_receivers;
    }
    void drop_receiver() {
        std::lock_guard l(_mutex);
        --_receivers;
    }

private:
    mutable std::mutex _mutex;
    P _value;
    std::uint64_t _version = 0;
    bool _closed = false;
    int _receivers = 0;
};

template <class P>
class ParamReceiver {
public:
    explicit ParamReceiver(std::shared_ptr<ParamCell<P>> cell) : _cell(std::move(cell)) { _cell->add_receiver(); }
    ParamReceiver(ParamReceiver&& o) noexcept : _cell(std::move(o._cell)), _seen(o._seen) {}
    ParamReceiver& operator=(ParamReceiver&&) = delete;
    ~ParamReceiver() {
        if (_cell) _cell->drop_receiver();
    }
    // The newest value when it changed since the last look (the first value
    // counts as seen); nothing once the channel is closed.
    std::optional<P> changed() { return _cell->newer_than(_seen); }
    P current() const { return _cell->value(); }

private:
    std::shared_ptr<ParamCell<P>> _cell;
    std::uint64_t _seen = 0;
};

template <class P>
class ParamSender {
public:
    explicit ParamSender(P initial) : _cell(std::make_shared<ParamCell<P>>(std::move(initial))) {}
    ParamSender(ParamSender&& o) noexcept = default;
    ParamSender& operator=(ParamSender&&) = delete;
    ~ParamSender() {
        if (_cell) _cell->close();
    }
    bool set(const P& value) { return _cell->set(value); }
    ParamReceiver<P> receiver() const { return ParamReceiver<P>(_cell); }

private:
    std::shared_ptr<ParamCell<P>> _cell;
};

// What a demo start does to the pointing device, the platform's by default.
struct PointingDevice {
    std::function<Task<void>()> stop;
    std::function<Task<void>()> resume;
    static PointingDevice platform();
};

template <class P>
class DemoSlot {
public:
    using Factory = std::function<Task<void>(StopReceiver, ParamReceiver<P>)>;

    explicit DemoSlot(std::string_view name, PointingDevice pointing = PointingDevice::platform())
        : _name(name), _pointing(std::move(pointing)) {}

    std::string_view name() const noexcept { return _name; }

    // Returns once the runner is started, or the start gave up.
    Task<void> start(framework::Runtime& runtime, std::string device_id, P initial, Factory factory) {
        auto stopping = stop_runner();
        const auto g = co_await std::move(stopping);
        if (_generation.load() != g) {
            say("Start abandoned: stopped while starting");
            co_return;
        }
        auto pausing = _pointing.stop();
        co_await std::move(pausing);
        say("Starting for device " + device_id);
        bool overtaken = false;
        {
            std::lock_guard l(_mutex);
            if (_generation.load() != g) {
                overtaken = true;
            } else {
                StopSender stop;
                ParamSender<P> params(std::move(initial));
                auto done = std::make_shared<framework::OneShot>();
                runtime.spawn(run(factory(stop.receiver(), params.receiver()), done));
                _state.task_done = std::move(done);
                _state.stop_tx.emplace(std::move(stop));
                _state.params_tx.emplace(std::move(params));
            }
        }
        if (overtaken) {
            auto resuming = _pointing.resume();
            co_await std::move(resuming);
        }
    }

    Task<void> stop() {
        auto stopping = stop_runner();
        co_await std::move(stopping);
    }

    // The generation this stop produced.
    Task<std::uint64_t> stop_runner() {
        std::uint64_t g = 0;
        std::shared_ptr<framework::OneShot> done;
        std::optional<StopSender> stop;
        {
            // Advanced under the lock, so that stops take the slot in the
            // order of their generations: an earlier stop that came to the
            // lock late would otherwise stop the runner a later start had
            // just installed, and leave none.
            std::lock_guard l(_mutex);
            g = ++_generation;
            _state.params_tx.reset();
            done = std::move(_state.task_done);
            if (_state.stop_tx) stop.emplace(std::move(*_state.stop_tx));
            _state.stop_tx.reset();
        }
        if (stop) {
            stop->send();
            stop.reset();
        }
        if (done) {
            auto waiting = done->wait();
            co_await std::move(waiting);
        }
        say("Stopped");
        co_return g;
    }

    // Never waits; dropped when no runner receives.
    void set_params(const P& params) {
        std::lock_guard l(_mutex);
        if (_state.params_tx) _state.params_tx->set(params);
    }

private:
    struct State {
        std::shared_ptr<framework::OneShot> task_done;
        std::optional<StopSender> stop_tx;
        std::optional<ParamSender<P>> params_tx;
    };

    // The end is announced however the runner ends, also when its frame is
    // destroyed unfinished with the runtime.
    static Task<void> run(Task<void> body, std::shared_ptr<framework::OneShot> done) {
        struct Announce {
            std::shared_ptr<framework::OneShot> done;
            ~Announce() { done->fire(); }
        } announce{std::move(done)};
        try {
            co_await std::move(body);
        } catch (...) {
            log(framework::LogLevel::Error, "demo runner failed");
        }
    }

    void say(std::string_view text) const {
        log(framework::LogLevel::Info, std::string("[").append(_name).append("] ").append(text));
    }

    std::string_view _name;
    PointingDevice _pointing;
    std::atomic<std::uint64_t> _generation{0};
    std::mutex _mutex;
    State _state;
};

}  // namespace device_manager::demos
