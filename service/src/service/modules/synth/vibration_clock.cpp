#include "service/modules/synth/vibration_clock.hpp"

#include <system_error>
#include <utility>

#include "core/log.hpp"

namespace korva::modules::synth {

vibration_clock::seams vibration_clock::real_seams() {
    return {&clock::now, [](vibration_clock& c, clock::time_point deadline) {
                return c.wait_until_or_stopped(deadline);
            }};
}

vibration_clock::vibration_clock(callback on_period, seams s)
    : _on_period(std::move(on_period)), _seams(std::move(s)) {
    try {
        _thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        KORVA_ERROR("Condition \"result != MA_SUCCESS\" is true.\n{}",
                    "Failed to initialize playback device");
        return;
    }
    KORVA_INFO("[synth][audio] vibration clock started (period {} frames, rate {})",
               k_period_frames, k_rate);
}

vibration_clock::~vibration_clock() { stop(); }

void vibration_clock::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    if (!_thread.joinable()) return;
    _thread.join();
    KORVA_INFO("[synth][audio] vibration clock stopped");
}

bool vibration_clock::wait_until_or_stopped(clock::time_point deadline) {
    std::unique_lock lock(_mutex);
    return !_wake.wait_until(lock, deadline, [this] { return _stopping; });
}

void vibration_clock::run() {
    const auto start = _seams.now();
    // Deadlines count from the start, so no wake-up's lateness accumulates.
    std::uint64_t k = 1;
    while (_seams.wait_until(*this, start + static_cast<std::int64_t>(k) * k_period)) {
        const auto now = _seams.now();
        do {
            _on_period(k_period_frames);
            ++k;
        } while (start + static_cast<std::int64_t>(k) * k_period <= now);
    }
}

}  // namespace korva::modules::synth
