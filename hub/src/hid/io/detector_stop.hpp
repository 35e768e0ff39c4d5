#pragma once

// The stop signal of a detector's task, fired when the detector goes (or is
// replaced by a move), so that the task ends and closes its connection.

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

}  // namespace device_manager::hid::io
