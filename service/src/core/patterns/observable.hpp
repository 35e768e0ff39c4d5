#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace korva::core::patterns {

// Holds listeners weakly and calls them on the raising thread, in registration
// order, never under its own lock: a listener may add, remove or raise again
// from inside its call. The lock is the innermost of the service.
template <class Listener>
class observable {
public:
    observable() = default;
    virtual ~observable() = default;
    observable(const observable&) = delete;
    observable& operator=(const observable&) = delete;

    void add_listener(const std::shared_ptr<Listener>& listener) {
        std::lock_guard lock(*_mutex);
        _listeners.emplace_back(listener);
    }

    // Drops every entry of `listener` and every expired or empty entry.
    void remove_listener(const std::shared_ptr<Listener>& listener) {
        // Strong references taken to compare identities are released only
        // after the lock, so no listener ends its life under it.
        snapshot_t held;
        {
            std::lock_guard lock(*_mutex);
            std::erase_if(_listeners, [&](const std::weak_ptr<Listener>& entry) {
                return !take(held, entry) || held.back().get() == listener.get();
            });
        }
    }

    // Arguments are passed on as lvalues, so every listener sees the very
    // objects the raiser passed.
    template <class... Params, class... Args>
    void notify_all(void (Listener::*operation)(Params...), Args&&... args) {
        snapshot_t snapshot;
        {
            std::lock_guard lock(*_mutex);
            if (_listeners.empty()) return;
            std::erase_if(_listeners, [&](const std::weak_ptr<Listener>& entry) {
                return !take(snapshot, entry);
            });
        }
        for (const auto& listener : snapshot)
            if (listener) ((*listener).*operation)(args...);
    }

private:
    using snapshot_t = boost::container::small_vector<std::shared_ptr<Listener>, 4>;

    // Appends a strong reference to `entry` and tells whether it is live. The
    // slot is made before the reference is taken and an owning reference to a
    // null address stays in `refs`, so nothing is released under the lock.
    static bool take(snapshot_t& refs, const std::weak_ptr<Listener>& entry) {
        auto& slot = refs.emplace_back();
        slot = entry.lock();
        if (slot) return true;
        if (slot.use_count() == 0) refs.pop_back();
        return false;
    }

    std::shared_ptr<std::mutex> _mutex = std::make_shared<std::mutex>();
    std::vector<std::weak_ptr<Listener>> _listeners;
};

}  // namespace korva::core::patterns
