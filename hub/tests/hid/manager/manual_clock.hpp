#pragma once

// The HID engine's clock held by the test: it moves only when told.

#include <atomic>
#include <chrono>

#include "hid/manager/clock.hpp"

namespace hub_test {

class ManualClock final : public device_manager::hid::manager::SteadyClock {
public:
    device_manager::hid::manager::Micros now() const override {
        return device_manager::hid::manager::Micros{_us.load(std::memory_order_acquire)};
    }
    void set(std::chrono::microseconds t) { _us.store(t.count(), std::memory_order_release); }
    void advance(std::chrono::microseconds d) { _us.fetch_add(d.count(), std::memory_order_acq_rel); }

private:
    std::atomic<std::int64_t> _us{0};
};

}  // namespace hub_test
