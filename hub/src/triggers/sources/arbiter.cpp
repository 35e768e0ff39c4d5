#include "triggers/sources/arbiter.hpp"

namespace device_manager::triggers::sources {

using Kind = ArbiterEvent::Kind;

ButtonArbiter::ButtonArbiter(const MultiTap& g) : _button(g.button), _count(g.count), _window(window_of(g.window_ms)) {}

void ButtonArbiter::idle_rule(const std::optional<std::string>& n, bool any, Instant now,
                              std::vector<ArbiterEvent>& out) {
    _phase = ArbiterPhase::Idle;
    if (!n) return;
    if (_count == 1) {
        out.push_back({Kind::MultiTap, *n});
        _phase = any ? ArbiterPhase::AwaitRelease : ArbiterPhase::Idle;
        return;
    }
    _phase = ArbiterPhase::Pressed;
    _taps = 1;
    _since = now;
    _device = *n;
}

// Another press within the sequence.
void ButtonArbiter::tap(const std::string& n, bool any, Instant now, std::vector<ArbiterEvent>& out) {
    ++_taps;
    if (_taps > _count - 1) {
        out.push_back({Kind::MultiTap, n});
        _phase = any ? ArbiterPhase::AwaitRelease : ArbiterPhase::Idle;
        return;
    }
    _phase = ArbiterPhase::Pressed;
    _since = now;
    _device = n;
}

std::vector<ArbiterEvent> ButtonArbiter::observe(const std::vector<GripReading>& batch, Instant now) {
    std::unordered_set<std::string> held;
    for (const auto& r : batch)
        if (r.buttons.get(_button)) held.insert(r.device_id);
    std::optional<std::string> n;
    for (const auto& id : held)
        if (!_down.contains(id)) {
            n = id;
            break;
        }
    _down = std::move(held);
    const bool any = !_down.empty();

    std::vector<ArbiterEvent> out;
    switch (_phase) {
    case ArbiterPhase::Idle: idle_rule(n, any, now, out); break;
    case ArbiterPhase::Pressed:
        if (n) tap(*n, any, now, out);
        else if (!any) _phase = ArbiterPhase::Released;
        else if (!within(_since, now, hold - std::chrono::nanoseconds(1))) {
            out.push_back({Kind::HoldStart, _device});
            _phase = ArbiterPhase::Holding;
        }
        break;
    case ArbiterPhase::Holding:
        if (!any) {
            out.push_back({Kind::HoldEnd, std::nullopt});
            _phase = ArbiterPhase::Idle;
        }
        break;
    case ArbiterPhase::Released:
        if (!within(_since, now, _window)) {
            out.push_back({Kind::SingleTap, _device});
            idle_rule(n, any, now, out);
        } else if (n) {
            tap(*n, any, now, out);
        }
        break;
    case ArbiterPhase::AwaitRelease:
        if (!any) _phase = ArbiterPhase::Idle;
        break;
    }
    return out;
}

}  // namespace device_manager::triggers::sources
