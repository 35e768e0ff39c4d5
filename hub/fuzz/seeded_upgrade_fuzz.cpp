// Any two store texts (a "pie.json" and a "shortcuts.json", a line apart)
// through the seeded-default upgrades: no crash, no pie binding goes that the
// retired table does not name, no shortcut stays whose action may no longer
// be chosen, and a second pass changes nothing, but for the pie's one rewrite
// into a retired form ("B" to "Alt+B"), which only a second pass would
// retire; the stored version keeps that pass from ever running.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "features/shortcuts_config.hpp"
#include "pie/config_record.hpp"
#include "pie/seeded_defaults.hpp"

#include "fuzz_check.hpp"

namespace {

namespace pie = device_manager::pie;
namespace sc = device_manager::features::shortcuts;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const auto cut = all.find('\n');
    const auto pie_text = all.substr(0, cut);
    const auto shortcuts_text = cut == std::string_view::npos ? std::string_view{} : all.substr(cut + 1);

    std::set<std::string> blocked;
    if (auto member = sc::read_shortcuts_member(shortcuts_text); member && *member) {
        auto config = std::move(**member);
        sc::upgrade_seeded_defaults(config);
        for (const auto& b : config.shortcuts) check(device_manager::actions::descriptor_of(b.action).selectable);
        auto second = config;
        check(!sc::upgrade_seeded_defaults(second) && second == config);
        blocked = sc::enabled_shortcut_trigger_keys(config);
    }
    if (auto member = pie::read_pie_member(pie_text); member && *member) {
        const auto before = std::move(**member);
        auto config = before;
        pie::upgrade_pie_config(config, blocked);
        for (const auto& b : before.bindings) {
            const bool kept = std::any_of(config.bindings.begin(), config.bindings.end(), [&](const pie::TriggerBinding& c) {
                return c.id == b.id || (b.id == "default-scale-grip-c" && c.id == "default-quick-actions-grip-c");
            });
            check(kept || pie::is_retired_v4_default(b) || pie::is_retired_v6_default(b) || b.id == "default-sg-scale");
        }
        auto second = config;
        pie::upgrade_pie_config(second, blocked);
        auto expected = config;
        std::erase_if(expected.bindings, [](const pie::TriggerBinding& b) {
            return b.id == "default-scale-b" && pie::is_retired_v4_default(b);
        });
        check(second == expected);
    }
    return 0;
}
