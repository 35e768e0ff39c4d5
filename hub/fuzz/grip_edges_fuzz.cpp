// Any sequence of batches at rising instants through the three grip
// sources' logic: each sink sees presses and releases in turn beginning with
// a press, a hold ends only after it started, and a count of 0 never fires.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "triggers/sources/arbiter.hpp"
#include "triggers/sources/gesture.hpp"
#include "triggers/sources/sarn_grip.hpp"

#include "fuzz_check.hpp"

namespace {

using namespace device_manager::triggers;
using namespace device_manager::triggers::sources;

// Alternation of one sink's edges.
struct Turns {
    bool down = false;
    void press() {
        check(!down);
        down = true;
    }
    void release() {
        check(down);
        down = false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::string names[] = {"a", "B", "c", "x"};
    const std::string button = names[data[0] & 3];
    const std::uint32_t count = data[1] % 5;
    const std::uint64_t window = (data[2] & 0x80) ? UINT64_MAX : std::uint64_t{data[2]} * 5;
    ButtonWatch watch(button);
    GestureRecognizer taps(MultiTap{button, count, window});
    ButtonArbiter arbiter(MultiTap{button, count, window});
    Turns watch_turns, arbiter_press;
    bool holding = false;
    auto now = Instant{} + std::chrono::hours(1);
    // Each byte: up to three grips' buttons (two bits each: a, b or c held)
    // and a step of the clock.
    for (std::size_t i = 3; i + 1 < size; i += 2) {
        std::vector<GripReading> batch;
        for (int g = 0; g < 3; ++g) {
            const int bits = (data[i] >> (2 * g)) & 3;
            if (bits == 3) continue;  // that grip is not seen
            batch.push_back({"g" + std::to_string(g), {bits == 0, bits == 1, bits == 2}});
        }
        now += std::chrono::milliseconds(data[i + 1] * 4);
        if (const auto e = watch.observe(batch)) {
            if (e->edge == Edge::Press) {
                check(e->device_id.has_value());
                watch_turns.press();
            } else {
                watch_turns.release();
            }
        }
        if (taps.observe(batch, now)) check(count != 0);
        for (const auto& e : arbiter.observe(batch, now)) {
            switch (e.kind) {
            case ArbiterEvent::Kind::HoldStart:
                check(!holding);
                holding = true;
                arbiter_press.press();
                break;
            case ArbiterEvent::Kind::HoldEnd:
                check(holding);
                holding = false;
                arbiter_press.release();
                break;
            case ArbiterEvent::Kind::SingleTap: check(!holding); break;
            case ArbiterEvent::Kind::MultiTap: check(count != 0 && !holding); break;
            }
        }
    }
    return 0;
}
