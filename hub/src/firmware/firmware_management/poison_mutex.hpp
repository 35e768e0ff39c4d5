#pragma once

// A mutex that remembers a holder that left by an exception: later holders
// learn that what it guards may be half changed.

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace device_manager::firmware::firmware_management {

class PoisonMutex {
public:
    // Runs `f` under the lock; false, without running it, once poisoned.
    template <class F>
    bool run(F&& f) {
        std::lock_guard lock(_mutex);
        if (_poisoned) return false;
        try {
            if (_throw_once.exchange(false)) throw std::runtime_error("a failure inside the lock");
            f();
        } catch (...) {
            _poisoned = true;
            throw;
        }
        return true;
    }
    bool poisoned() const noexcept {
        std::lock_guard lock(_mutex);
        return _poisoned;
    }
    // Test hook: the next holder throws inside the lock.
    void throw_once_for_test() noexcept { _throw_once = true; }
    void reset_for_test() noexcept {
        std::lock_guard lock(_mutex);
        _poisoned = false;
        _throw_once = false;
    }

private:
    mutable std::mutex _mutex;
    bool _poisoned = false;
    std::atomic<bool> _throw_once{false};
};

}  // namespace device_manager::firmware::firmware_management
