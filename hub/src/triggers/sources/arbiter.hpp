#pragma once

// One grip button bound both to a press binding and to a multi-tap: each
// press is told to be a hold (the press binding, held), a single tap (the
// press binding, pressed and released once the window has passed) or a
// multi-tap (the multi-tap binding).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "triggers/grip_frame.hpp"
#include "triggers/sources/gesture.hpp"
#include "triggers/trigger_model.hpp"

namespace device_manager::triggers::sources {

enum class ArbiterPhase : std::uint8_t { Idle = 0, Pressed = 1, Holding = 2, Released = 3, AwaitRelease = 4 };

struct ArbiterEvent {
    enum class Kind : std::uint8_t { HoldStart = 0, HoldEnd = 1, SingleTap = 2, MultiTap = 3 };
    Kind kind = Kind::HoldStart;
    std::optional<std::string> device_id;  // none for HoldEnd
    bool operator==(const ArbiterEvent&) const = default;
};

class ButtonArbiter {
public:
    static constexpr std::chrono::milliseconds hold{200};

    explicit ButtonArbiter(const MultiTap& gesture);
    std::vector<ArbiterEvent> observe(const std::vector<GripReading>& batch, Instant now);
    ArbiterPhase phase() const noexcept { return _phase; }

private:
    void idle_rule(const std::optional<std::string>& n, bool any, Instant now, std::vector<ArbiterEvent>& out);
    void tap(const std::string& n, bool any, Instant now, std::vector<ArbiterEvent>& out);

    std::string _button;
    std::uint32_t _count;
    std::chrono::nanoseconds _window;
    std::unordered_set<std::string> _down;
    ArbiterPhase _phase = ArbiterPhase::Idle;
    std::uint32_t _taps = 0;
    Instant _since{};
    std::optional<std::string> _device;
};

}  // namespace device_manager::triggers::sources
