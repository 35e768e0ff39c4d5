// Any two store texts and the three gating flags through the reload's
// decisions: every enabled binding with a trigger that is not blank gets
// exactly one status, early decisions first in file order, then per group
// its shadowed bindings and its members; no group keeps both pie roots and
// actions; pairs join one grip button with one multi-tap on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "features/shortcuts_config.hpp"
#include "pie/config_record.hpp"
#include "triggers/reload_plan.hpp"

#include "fuzz_check.hpp"

namespace {

namespace tr = device_manager::triggers;
namespace rl = device_manager::triggers::reload;
namespace sc = device_manager::features::shortcuts;

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// (source, id) of every binding that must end with a status, in file order.
std::vector<std::pair<std::string, std::string>> expected_bindings(const std::vector<device_manager::pie::TriggerBinding>& pies,
                                                                   const std::vector<sc::ShortcutBinding>& shortcuts) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& b : pies)
        if (b.enabled) out.emplace_back("pie", b.id);
    for (const auto& b : shortcuts) {
        if (!b.enabled) continue;
        const auto t = sc::effective_trigger(b);
        if (const auto* k = std::get_if<tr::Keyboard>(&t); k && blank(k->accelerator)) continue;
        out.emplace_back("shortcuts", b.id);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const rl::Flags flags{(data[0] & 1) != 0, (data[0] & 2) != 0, (data[0] & 4) != 0};
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto cut = rest.find('\0');
    const auto pie_text = rest.substr(0, cut);
    const auto shortcuts_text = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    auto pie = device_manager::pie::read_pie_config(pie_text);
    auto shortcuts = sc::read_shortcuts_config(shortcuts_text);
    const std::vector<device_manager::pie::TriggerBinding> pies = pie ? pie->bindings : std::vector<device_manager::pie::TriggerBinding>{};
    const std::vector<sc::ShortcutBinding> list = shortcuts ? shortcuts->shortcuts : std::vector<sc::ShortcutBinding>{};

    auto p = rl::plan(pies, list, flags);
    const auto n = p.groups.size();
    check(p.keys.size() == n && p.paired_with.size() == n && p.gesture_side.size() == n);
    for (const auto& s : p.statuses) check(s.state != "active" && s.state != "shadowed" && s.state != "failed");

    // The registration as the reload makes it, every source accepting.
    auto statuses = p.statuses;
    std::size_t pairs = 0;
    bool grip = false;
    for (std::size_t i = 0; i < n; ++i) {
        check(tr::trigger_key(p.groups[i].trigger) == p.keys[i]);
        check(!p.groups[i].roots.empty() || !p.groups[i].actions.empty());
        grip |= !std::holds_alternative<tr::Keyboard>(p.groups[i].trigger);
        if (const auto t = p.paired_with[i]) {
            ++pairs;
            const auto* b = std::get_if<tr::VaveRodeButton>(&p.groups[i].trigger);
            const auto* g = std::get_if<tr::Gesture>(&p.groups[*t].trigger);
            check(b && g && p.gesture_side[*t]);
            check(rl::ascii_lower(b->button) == rl::ascii_lower(std::get<tr::MultiTap>(g->gesture).button));
        }
    }
    check(grip == p.grip_stream_needed);
    std::size_t gesture_sides = 0;
    for (bool g : p.gesture_side) gesture_sides += g;
    check(pairs == gesture_sides);

    for (std::size_t i = 0; i < n; ++i) {
        if (p.gesture_side[i]) continue;
        std::vector<std::size_t> registered{i};
        if (p.paired_with[i]) registered.push_back(*p.paired_with[i]);
        std::vector<rl::Members> members;
        std::vector<rl::Unarmed> shadowed;
        for (auto g : registered) {
            rl::shadow(p.groups[g], statuses, shadowed);
            check(p.groups[g].roots.empty() || p.groups[g].actions.empty());
            members.push_back(rl::members_of(p.groups[g]));
        }
        for (const auto& ms : members)
            for (const auto& [id, source] : ms) statuses.push_back({id, source, "active", std::nullopt});
    }

    // One status per binding; the early ones in file order.
    auto expected = expected_bindings(pies, list);
    check(statuses.size() == expected.size());
    std::size_t at = 0;
    for (const auto& s : p.statuses) {
        while (at < expected.size() && expected[at] != std::make_pair(s.source, s.binding_id)) ++at;
        check(at < expected.size());
        ++at;
    }
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& s : statuses) seen.emplace_back(s.source, s.binding_id);
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    check(seen == expected);
    return 0;
}
