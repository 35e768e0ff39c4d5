// Random upserts, removals (with and without a rev, by device, awaiting
// recovery) and focus changes on the overlay's queue; after each step the
// queue must hold its rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "views/overlay_queue.hpp"

#include "fuzz_check.hpp"

using namespace device_manager::views::views_overlay;

namespace {

const char* const ids[] = {"A", "B", "", "A\x1f", "\xff"};
const char* const channels[] = {"motor_driver", "high_velocity", "ebrake", "", "\x1fx", "Motor_driver"};

void check_rules(const OverlayQueue& q) {
    std::set<std::string> keys;
    for (const auto& c : q.items) {
        check(keys.insert(c.key).second);
        check(c.rev >= 1 && c.rev <= q.last_rev);
        check(c.actionable == is_actionable(c.data.channel));
        check(c.key == card_key(c.data.device_id, c.data.channel));
    }
    check(!q.focused || keys.contains(*q.focused));
    check(q.items.empty() != q.focused.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    OverlayQueue q;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const std::uint8_t op = data[i] % 7, arg = data[i + 1];
        const std::string id = ids[arg % 5], channel = channels[(arg / 5) % 6];
        const auto before = q.last_rev;
        switch (op) {
        case 0:
        case 1: {
            SafetyPayload p;
            p.data.device_id = id;
            p.data.channel = channel;
            const bool held = q.focused_actionable();
            const auto focused = q.focused;
            const bool took = q.upsert(p);
            check(q.last_rev == before + 1);
            check(q.find(card_key(id, channel))->rev == q.last_rev);
            if (held && !is_actionable(channel) && *focused != card_key(id, channel)) check(!took && q.focused == focused);
            break;
        }
        case 2: q.remove_card(card_key(id, channel)); break;
        case 3: {
            // A dismissal carries the rev the page saw.
            const auto* c = q.find(card_key(id, channel));
            if (c && c->rev == q.last_rev - (arg & 1)) q.remove_card(c->key);
            break;
        }
        case 4: q.remove_device(id); break;
        case 5:
            q.remove_cards_awaiting_recovery();
            for (const auto& c : q.items) check(c.actionable);
            break;
        case 6:
            if (q.find(card_key(id, channel))) q.focused = card_key(id, channel);
            break;
        }
        check(q.last_rev >= before);
        check_rules(q);
    }
    return 0;
}
