#pragma once

// The sample clock of the vibration channels: a thread that wakes on absolute
// steady-clock deadlines, one period of 160 frames every 10 ms, and hands each
// period to its callback as an audio device would. A wake-up that comes late
// delivers every period owed, so the frame count follows the clock exactly.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace korva::modules::synth {

class vibration_clock {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::uint32_t k_rate = 16000;          // frames per second
    static constexpr std::uint32_t k_period_frames = 160;   // frames per period
    static constexpr clock::duration k_period = std::chrono::milliseconds(10);

    // Runs on the clock thread; never blocks.
    using callback = std::function<void(std::uint32_t frames)>;

    // How the thread reads the time and waits. `wait_until` returns false once
    // the clock is stopping; tests replace both.
    struct seams {
        std::function<clock::time_point()> now;
        std::function<bool(vibration_clock&, clock::time_point deadline)> wait_until;
    };
    static seams real_seams();

    // Starts the thread; `started()` is false when it could not be made.
    vibration_clock(callback on_period, seams s = real_seams());
    // Stops and joins the thread.
    ~vibration_clock();
    vibration_clock(const vibration_clock&) = delete;
    vibration_clock& operator=(const vibration_clock&) = delete;

    bool started() const noexcept { return _thread.joinable(); }
    void stop();

    // The real wait: until the deadline or a stop, whichever comes first.
    bool wait_until_or_stopped(clock::time_point deadline);

private:
    void run();

    callback _on_period;
    seams _seams;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;  // under _mutex
    std::thread _thread;
};

}  // namespace korva::modules::synth
