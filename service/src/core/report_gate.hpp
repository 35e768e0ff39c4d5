#pragma once

#include <cstdint>
#include <optional>

namespace korva::core {

// Lets one report through per period and counts those it holds back, for
// errors that could otherwise repeat at tick rate. Times in ns of any
// monotonic clock; the first report always passes, whatever the clock reads.
class report_gate {
public:
    explicit constexpr report_gate(std::int64_t period_ns) noexcept : _period_ns(period_ns) {}

    // True when the report may go out; `suppressed` is then the number held
    // back since the last one that did.
    bool pass(std::int64_t now_ns, std::uint32_t& suppressed) noexcept {
        if (_last && now_ns - *_last < _period_ns) {
            ++_suppressed;
            return false;
        }
        _last = now_ns;
        suppressed = _suppressed;
        _suppressed = 0;
        return true;
    }

private:
    std::int64_t _period_ns;
    std::optional<std::int64_t> _last;
    std::uint32_t _suppressed = 0;
};

}  // namespace korva::core
