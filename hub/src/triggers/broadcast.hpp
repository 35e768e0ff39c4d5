#pragma once

// A bounded broadcast channel: every receiver sees each value sent after it
// subscribed, in order; the channel keeps only the latest `capacity` values,
// so a receiver that falls further behind is told how many it missed and
// goes on from the oldest kept. Closing tells every receiver "closed" once it
// has read what is kept. Values are copied to each receiver: send shared,
// immutable values.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/async.hpp"

namespace device_manager::triggers {

template <class T>
struct Received {
    enum class Kind { Value, Lagged, Closed, Interrupted };
    Kind kind = Kind::Closed;
    T value{};                // Value
    std::uint64_t missed = 0;  // Lagged: values skipped
};

template <class T>
class Broadcast {
    struct Slot {
        std::uint64_t cursor = 0;
        bool interrupted = false;
        std::optional<framework::detail::Waiter> waiter;
    };
    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}
        std::mutex mutex;
        const std::size_t capacity;
        std::deque<T> kept;
        std::uint64_t head = 0;  // sequence number of kept.front()
        bool closed = false;
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, Slot> slots;

        std::uint64_t end() const { return head + kept.size(); }
        // Whether a receive of `s` completes now.
        bool ready(const Slot& s) const { return s.interrupted || s.cursor < end() || closed; }
        std::vector<framework::detail::Waiter> take_waiters() {
            std::vector<framework::detail::Waiter> out;
            for (auto& [id, s] : slots)
                if (s.waiter && ready(s)) {
                    out.push_back(std::move(*s.waiter));
                    s.waiter.reset();
                }
            return out;
        }
    };

public:
    // Wakes one receiver's wait from any thread; that receive answers
    // Interrupted, as every later one does.
    class Interrupter {
    public:
        Interrupter() = default;
        void interrupt() const {
            const auto state = _state.lock();
            if (!state) return;
            std::vector<framework::detail::Waiter> wake;
            {
                std::lock_guard l(state->mutex);
                const auto it = state->slots.find(_id);
                if (it == state->slots.end()) return;
                it->second.interrupted = true;
                if (it->second.waiter) {
                    wake.push_back(std::move(*it->second.waiter));
                    it->second.waiter.reset();
                }
            }
            for (auto& w : wake) std::move(w).resume();
        }

    private:
        friend class Broadcast;
        Interrupter(std::weak_ptr<State> s, std::uint64_t id) : _state(std::move(s)), _id(id) {}
        std::weak_ptr<State> _state;
        std::uint64_t _id = 0;
    };

    class Receiver {
    public:
        Receiver(Receiver&& o) noexcept : _state(std::move(o._state)), _id(o._id) {}
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                leave();
                _state = std::move(o._state);
                _id = o._id;
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { leave(); }

        // What is there now, or nothing when a receive would wait.
        std::optional<Received<T>> try_recv() {
            std::lock_guard l(_state->mutex);
            return take(_state->slots.at(_id));
        }
        boost::asio::awaitable<Received<T>> recv() {
            for (;;) {
                if (auto r = try_recv()) co_return std::move(*r);
                co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
                    [this](auto handler) {
                        std::unique_lock l(_state->mutex);
                        auto& slot = _state->slots.at(_id);
                        if (_state->ready(slot)) {
                            l.unlock();
                            framework::detail::complete_later(std::move(handler));
                            return;
                        }
                        slot.waiter.emplace(std::move(handler));
                    },
                    boost::asio::use_awaitable);
            }
        }
        Interrupter interrupter() const { return Interrupter(_state, _id); }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<State> s, std::uint64_t id) : _state(std::move(s)), _id(id) {}
        std::optional<Received<T>> take(Slot& slot) {
            using Kind = typename Received<T>::Kind;
            auto& s = *_state;
            if (slot.interrupted) return Received<T>{Kind::Interrupted, T{}, 0};
            if (slot.cursor < s.head) {
                const auto missed = s.head - slot.cursor;
                slot.cursor = s.head;
                return Received<T>{Kind::Lagged, T{}, missed};
            }
            if (slot.cursor < s.end()) {
                auto value = s.kept[static_cast<std::size_t>(slot.cursor - s.head)];
                ++slot.cursor;
                return Received<T>{Kind::Value, std::move(value), 0};
            }
            if (s.closed) return Received<T>{Kind::Closed, T{}, 0};
            return std::nullopt;
        }
        void leave() {
            if (!_state) return;
            std::optional<framework::detail::Waiter> waiter;
            {
                std::lock_guard l(_state->mutex);
                const auto it = _state->slots.find(_id);
                if (it != _state->slots.end()) {
                    waiter = std::move(it->second.waiter);
                    _state->slots.erase(it);
                }
            }
            _state.reset();
        }
        std::shared_ptr<State> _state;
        std::uint64_t _id = 0;
    };

    // The sending side, shared by its owner and the task that sends.
    class Sender {
    public:
        Receiver subscribe() const {
            std::lock_guard l(_state->mutex);
            const auto id = _state->next_id++;
            _state->slots[id].cursor = _state->end();
            return Receiver(_state, id);
        }
        // False once closed; a send without receivers is not an error.
        bool send(T value) const {
            std::vector<framework::detail::Waiter> wake;
            {
                std::lock_guard l(_state->mutex);
                if (_state->closed) return false;
                _state->kept.push_back(std::move(value));
                if (_state->kept.size() > _state->capacity) {
                    _state->kept.pop_front();
                    ++_state->head;
                }
                wake = _state->take_waiters();
            }
            for (auto& w : wake) std::move(w).resume();
            return true;
        }
        void close() const {
            std::vector<framework::detail::Waiter> wake;
            {
                std::lock_guard l(_state->mutex);
                _state->closed = true;
                wake = _state->take_waiters();
            }
            for (auto& w : wake) std::move(w).resume();
        }
        std::size_t receivers() const {
            std::lock_guard l(_state->mutex);
            return _state->slots.size();
        }

    private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<State> s) : _state(std::move(s)) {}
        std::shared_ptr<State> _state;
    };

    static Sender channel(std::size_t capacity) { return Sender(std::make_shared<State>(capacity)); }
};

}  // namespace device_manager::triggers
