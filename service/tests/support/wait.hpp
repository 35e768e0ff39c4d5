#pragma once

#include <chrono>
#include <thread>

namespace korva::test {

// Polls `condition` until it holds or the generous timeout passes; the result
// is the condition's last value. For state without a notification to wait on.
template <class Condition>
bool eventually(Condition&& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace korva::test
