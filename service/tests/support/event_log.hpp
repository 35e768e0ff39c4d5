#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace korva::test {

// Events by name, in the order they were raised on whatever thread, for
// listeners under test to record into and tests to wait on.
class event_log {
public:
    using events = std::vector<std::string>;

    void add(std::string e) {
        std::lock_guard lock(_mutex);
        _events.push_back(std::move(e));
        _changed.notify_all();
    }
    events seen() const {
        std::lock_guard lock(_mutex);
        return _events;
    }
    // Events that start with `prefix`.
    std::size_t count(const std::string& prefix) const {
        std::lock_guard lock(_mutex);
        return count_locked(prefix);
    }
    // Until `n` events start with `prefix` (every event for an empty prefix).
    bool wait_for(const std::string& prefix, std::size_t n = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return count_locked(prefix) >= n; });
    }

private:
    std::size_t count_locked(const std::string& prefix) const {
        return static_cast<std::size_t>(
            std::count_if(_events.begin(), _events.end(),
                          [&](const std::string& e) { return e.starts_with(prefix); }));
    }

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    events _events;
};

}  // namespace korva::test
