#pragma once
// A virtual pad for the gamepad demo's tests, where the platform has none:
// it records the states presented to it, can hold a presentation until
// released, writes the rumble cell on request, and can fail or die at its
// creation or fail while plugged in.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "demos/virtual_pad.hpp"

namespace hub_test {

class TestPads {
public:
    enum class Create { Plug, Refuse, Die };
    Create create = Create::Plug;
    std::string refusal = "no pad here";
    // The presentation with this number (from 1) throws.
    std::size_t fail_at = 0;

    device_manager::demos::virtual_pad::PadFactory factory() {
        return [s = _s, this](std::shared_ptr<device_manager::demos::virtual_pad::RumbleShared> rumble)
                   -> device_manager::Expected<std::unique_ptr<device_manager::demos::virtual_pad::VirtualPad>> {
            if (create == Create::Refuse)
                return device_manager::Expected<std::unique_ptr<device_manager::demos::virtual_pad::VirtualPad>>::
                    failure(refusal);
            if (create == Create::Die) throw std::runtime_error("the pad's bus went away");
            {
                std::lock_guard l(s->mutex);
                // What the test asked the motors to play, into the runner's cell.
                rumble->large = s->rumble->large.load();
                rumble->small = s->rumble->small.load();
                s->rumble = rumble;
                s->fail_at = fail_at;
            }
            return std::unique_ptr<device_manager::demos::virtual_pad::VirtualPad>(new Pad(s));
        };
    }
    void rumble(std::uint8_t large, std::uint8_t small) {
        std::lock_guard l(_s->mutex);
        _s->rumble->large = large;
        _s->rumble->small = small;
    }
    // Presentations wait while held.
    void hold(bool on) {
        {
            std::lock_guard l(_s->mutex);
            _s->held = on;
        }
        _s->cv.notify_all();
    }
    std::vector<device_manager::demos::gamepad_map::XboxState> presented() {
        std::lock_guard l(_s->mutex);
        return _s->presented;
    }
    // Bounded: false when the count did not come.
    bool wait_presented(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock l(_s->mutex);
        return _s->cv.wait_for(l, timeout, [&] { return _s->presented.size() >= n; });
    }
    bool wait_entered(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock l(_s->mutex);
        return _s->cv.wait_for(l, timeout, [&] { return _s->entered >= n; });
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<device_manager::demos::gamepad_map::XboxState> presented;
        std::shared_ptr<device_manager::demos::virtual_pad::RumbleShared> rumble =
            std::make_shared<device_manager::demos::virtual_pad::RumbleShared>();
        std::size_t entered = 0;
        std::size_t fail_at = 0;
        bool held = false;
    };
    class Pad final : public device_manager::demos::virtual_pad::VirtualPad {
    public:
        explicit Pad(std::shared_ptr<Shared> s) : _s(std::move(s)) {}
        void present(const device_manager::demos::gamepad_map::XboxState& state) override {
            std::unique_lock l(_s->mutex);
            ++_s->entered;
            _s->cv.notify_all();
            if (_s->fail_at && _s->entered == _s->fail_at) throw std::runtime_error("unplugged by hand");
            // Bounded, so a test that forgets to release cannot hang.
            _s->cv.wait_for(l, std::chrono::seconds(60), [&] { return !_s->held; });
            _s->presented.push_back(state);
            _s->cv.notify_all();
        }

    private:
        std::shared_ptr<Shared> _s;
    };
    std::shared_ptr<Shared> _s = std::make_shared<Shared>();
};

}  // namespace hub_test
