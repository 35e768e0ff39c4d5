#include "hid/io/output_driver.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <concurrentqueue/blockingconcurrentqueue.h>

namespace device_manager::hid::io {

namespace {

constexpr std::string_view key_names[] = {
    "Alt", "Backspace", "Control", "Delete", "DownArrow", "Escape", "F1", "F2", "F3", "F4", "F5", "F6",
    "F7", "F8", "F9", "F10", "F11", "F12", "LControl", "LeftArrow", "LShift", "Meta", "RControl", "Return",
    "RightArrow", "RShift", "Shift", "Space", "Tab", "UpArrow", "Unicode"};

class SteadyPacingClock final : public PacingClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_until(time_point t) override { std::this_thread::sleep_until(t); }
};

}  // namespace

std::string debug_text(KeyCode key) {
    std::string out(key_names[static_cast<std::size_t>(key.name)]);
    if (key.name != KeyCode::Name::Unicode) return out;
    out += "('";
    if (key.character < 0x80) {
        out.push_back(static_cast<char>(key.character));
    } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(key.character));
        out += buf;
    }
    return out + "')";
}

std::shared_ptr<PacingClock> steady_pacing_clock() { return std::make_shared<SteadyPacingClock>(); }

std::int32_t saturating_add(std::int32_t a, std::int32_t b) noexcept {
    const auto sum = static_cast<std::int64_t>(a) + b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
}

struct LocationReply {
    std::optional<std::optional<Position>> answer;  // under the queue's mutex
};

struct OutputQueue {
    // An empty item is the closing mark, which wakes the thread.
    moodycamel::BlockingConcurrentQueue<std::optional<InputAction>> items;
    std::atomic<bool> closed{false};
    std::mutex mutex;  // the replies and the end
    std::condition_variable changed;
    bool ended = false;

    void close() {
        if (!closed.exchange(true, std::memory_order_acq_rel)) items.enqueue(std::nullopt);
    }
};

namespace {

using Held = std::variant<MouseButton, KeyCode>;

class OutputLoop {
public:
    OutputLoop(std::shared_ptr<OutputQueue> q, std::unique_ptr<OutputDriver> d, std::shared_ptr<PacingClock> c)
        : _q(std::move(q)), _d(std::move(d)), _clock(std::move(c)), _last(_clock->now()) {}

    void run() {
        for (;;) {
            std::optional<InputAction> a;
            if (_pending) {
                a = std::move(_pending);
                _pending.reset();
            } else if (summing()) {
                a = take_now();
            } else if (_closed) {
                a = take_now();
                if (!a) break;
            } else {
                std::optional<InputAction> item;
                _q->items.wait_dequeue(item);
                if (!item) {
                    _closed = true;
                    continue;
                }
                a = std::move(item);
            }
            if (!a && summing()) {
                const auto due = _last + scroll_period;
                if (_clock->now() < due) _clock->sleep_until(due);
                a = take_now();
            }
            if (a) handle(std::move(*a));
            if (summing() && _clock->now() - _last >= scroll_period) {
                flush();
                _last = _clock->now();
            }
        }
        // What a run pressed stays down on the desktop unless released here.
        for (auto it = _held.rbegin(); it != _held.rend(); ++it) {
            if (const auto* b = std::get_if<MouseButton>(&*it)) _d->button(*b, InputDirection::Release);
            else _d->key(std::get<KeyCode>(*it), InputDirection::Release);
        }
        _d.reset();
        {
            std::lock_guard lock(_q->mutex);
            _q->ended = true;
        }
        _q->changed.notify_all();
        // Actions sent after the closing mark: their askers see the end.
        std::optional<InputAction> rest;
        while (_q->items.try_dequeue(rest)) {
        }
    }

private:
    bool summing() const noexcept { return _h != 0 || _v != 0; }

    // The queue orders each producer's actions, not those of different
    // producers: the closing mark can come out before actions queued ahead
    // of it, so once it is seen the loop goes on until the queue is empty.
    std::optional<InputAction> take_now() {
        std::optional<InputAction> item;
        while (_q->items.try_dequeue(item)) {
            if (item) return item;
            _closed = true;
        }
        return std::nullopt;
    }

    void flush() {
        if (_h) _d->scroll(_h, ScrollAxis::Horizontal);
        if (_v) _d->scroll(_v, ScrollAxis::Vertical);
        _h = _v = 0;
    }

    void hold(Held h, InputDirection d) {
        const auto it = std::find(_held.begin(), _held.end(), h);
        if (d == InputDirection::Press) {
            if (it == _held.end()) _held.push_back(h);
        } else if (it != _held.end()) {
            _held.erase(it);
        }
    }

    void handle(InputAction a) {
        if (const auto* s = std::get_if<ScrollAction>(&a)) {
            auto& sum = s->axis == ScrollAxis::Horizontal ? _h : _v;
            sum = saturating_add(sum, s->amount);
            return;
        }
        flush();
        _last = _clock->now();
        if (auto* m = std::get_if<MoveMouse>(&a)) {
            MoveMouse move = *m;
            while (auto next = take_now()) {
                const auto* n = std::get_if<MoveMouse>(&*next);
                if (!n || n->mode != move.mode) {
                    _pending = std::move(next);
                    break;
                }
                if (move.mode == CoordinateMode::Relative) {
                    move.x = saturating_add(move.x, n->x);
                    move.y = saturating_add(move.y, n->y);
                } else {
                    move.x = n->x;
                    move.y = n->y;
                }
            }
            _d->move_mouse(move.x, move.y, move.mode);
        } else if (const auto* b = std::get_if<ButtonAction>(&a)) {
            _d->button(b->button, b->direction);
            hold(b->button, b->direction);
        } else if (const auto* k = std::get_if<KeyAction>(&a)) {
            _d->key(k->key, k->direction);
            hold(k->key, k->direction);
        } else if (const auto* l = std::get_if<LocationAction>(&a)) {
            const auto where = _d->location();
            {
                std::lock_guard lock(_q->mutex);
                l->reply->answer = where;
            }
            _q->changed.notify_all();
        }
    }

    std::shared_ptr<OutputQueue> _q;
    std::unique_ptr<OutputDriver> _d;
    std::shared_ptr<PacingClock> _clock;
    PacingClock::time_point _last;
    std::optional<InputAction> _pending;
    std::int32_t _h = 0, _v = 0;
    bool _closed = false;
    std::vector<Held> _held;
};

}  // namespace

ChannelOutputDriver::ChannelOutputDriver(std::shared_ptr<OutputQueue> queue) : _queue(std::move(queue)) {}
ChannelOutputDriver::~ChannelOutputDriver() { _queue->close(); }

void ChannelOutputDriver::send(InputAction action) {
    if (_queue->closed.load(std::memory_order_acquire)) return;
    _queue->items.enqueue(std::move(action));
}

void ChannelOutputDriver::move_mouse(std::int32_t x, std::int32_t y, CoordinateMode mode) { send(MoveMouse{x, y, mode}); }
void ChannelOutputDriver::button(MouseButton b, InputDirection d) { send(ButtonAction{b, d}); }
void ChannelOutputDriver::key(KeyCode k, InputDirection d) { send(KeyAction{k, d}); }
void ChannelOutputDriver::scroll(std::int32_t amount, ScrollAxis axis) { send(ScrollAction{amount, axis}); }

std::optional<Position> ChannelOutputDriver::location() {
    if (_queue->closed.load(std::memory_order_acquire)) return std::nullopt;
    auto reply = std::make_shared<LocationReply>();
    _queue->items.enqueue(LocationAction{reply});
    std::unique_lock lock(_queue->mutex);
    _queue->changed.wait(lock, [&] { return reply->answer.has_value() || _queue->ended; });
    return reply->answer ? *reply->answer : std::nullopt;
}

std::string ChannelOutputDriver::debug() const { return "ChannelOutputDriver { tx: InputAction queue }"; }

bool ChannelOutputDriver::drain(std::chrono::steady_clock::time_point deadline) {
    _queue->close();
    std::unique_lock lock(_queue->mutex);
    return _queue->changed.wait_until(lock, deadline, [&] { return _queue->ended; });
}

Expected<std::unique_ptr<ChannelOutputDriver>> create_threaded_driver(std::unique_ptr<OutputDriver> driver,
                                                                      std::shared_ptr<PacingClock> clock) {
    auto queue = std::make_shared<OutputQueue>();
    try {
        std::thread([loop = std::make_shared<OutputLoop>(queue, std::move(driver), std::move(clock))] { loop->run(); })
            .detach();
    } catch (const std::system_error& e) {
        return Expected<std::unique_ptr<ChannelOutputDriver>>::failure(e.what());
    }
    return std::make_unique<ChannelOutputDriver>(std::move(queue));
}

}  // namespace device_manager::hid::io
