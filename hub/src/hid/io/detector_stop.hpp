#pragma once

// The stop signal of a detector's task, fired when the detector goes (or is
// replaced by a move), so that the task ends and closes its connection.

#include <atomic>
#include <memory>
#include <utility>

#include "framework/async.hpp"

namespace device_manager::hid::io {

class DetectorStop {
public:
    DetectorStop() = default;
    DetectorStop(DetectorStop&& o) noexcept = default;
    DetectorStop& operator=(DetectorStop&& o) noexcept {
        if (this != &o) {
            fire();
            _signal = std::move(o._signal);
        }
        return *this;
    }
    ~DetectorStop() { fire(); }

    const std::shared_ptr<framework::OneShot>& signal() const noexcept { return _signal; }

private:
    void fire() {
        if (_signal) _signal->fire();
    }
    std::shared_ptr<framework::OneShot> _signal = std::make_shared<framework::OneShot>();
};

// Counts the detector tasks of the process from their start (made where the
// task is spawned and moved into it) to their end.
class RunningTask {
public:
    RunningTask() noexcept { ++count(); }
    RunningTask(RunningTask&& o) noexcept : _live(std::exchange(o._live, false)) {}
    RunningTask& operator=(RunningTask&&) = delete;
    ~RunningTask() {
        if (_live) --count();
    }
    static int running() noexcept { return count().load(); }

private:
    static std::atomic<int>& count() noexcept {
        static std::atomic<int> n{0};
        return n;
    }
    bool _live = true;
};

}  // namespace device_manager::hid::io
