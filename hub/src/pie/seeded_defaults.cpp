#include "pie/seeded_defaults.hpp"

#include <algorithm>

#include "pie/product_config.hpp"

namespace device_manager::pie {

namespace {

using namespace triggers;

const Conditions freeform{RequiresFreeformSession{}};

struct Retired {
    const char* id;
    bool enabled;
    TriggerKind trigger;
    const char* menu_root_id;
    Conditions conditions;

    bool matches(const TriggerBinding& b) const {
        return b.id == id && b.enabled == enabled && b.trigger == trigger && b.menu_root_id == menu_root_id &&
               b.conditions == conditions;
    }
};

const Retired& sg_scale() {
    static const Retired r{"default-sg-scale", true, VaveRodeButton{"a"}, "workspace-scale", freeform};
    return r;
}
const std::vector<Retired>& retired_v4() {
    static const std::vector<Retired> rows{
        {"example-double-tap-scale", false, Gesture{MultiTap{"c", 2, 350}}, "workspace-scale", {}},
        {"default-scale-alt-space", true, Keyboard{"Alt+Space"}, "workspace-scale", freeform},
        {"default-scale-b", true, Keyboard{"Alt+B"}, "workspace-scale", freeform},
    };
    return rows;
}
const std::vector<Retired>& retired_v6() {
    static const std::vector<Retired> rows{
        {"default-scale-grip-c", true, VaveRodeButton{"c"}, "workspace-scale", freeform},
        {"default-quick-actions-grip-b", true, VaveRodeButton{"b"}, "quick-actions", freeform},
    };
    return rows;
}

bool any_matches(const std::vector<Retired>& rows, const TriggerBinding& b) {
    return std::any_of(rows.begin(), rows.end(), [&](const Retired& r) { return r.matches(b); });
}

bool is_grip_button(const TriggerKind& t, std::string_view button) {
    const auto* g = std::get_if<VaveRodeButton>(&t);
    return g && g->button == button;
}

}  // namespace

bool is_retired_v4_default(const TriggerBinding& b) { return any_matches(retired_v4(), b); }
bool is_retired_v6_default(const TriggerBinding& b) { return any_matches(retired_v6(), b); }

bool upgrade_seeded_defaults(std::vector<TriggerBinding>& bindings) {
    const auto before = bindings.size();
    std::erase_if(bindings, [](const TriggerBinding& b) {
        return sg_scale().matches(b) || is_retired_v4_default(b) || is_retired_v6_default(b);
    });
    return bindings.size() != before;
}

bool upgrade_pie_config(PieConfig& config, const std::set<std::string>& blocked) {
    auto& list = config.bindings;
    bool changed = upgrade_seeded_defaults(list);
    for (auto& b : list)
        if (b.menu_root_id == "workspace-scale" && is_grip_button(b.trigger, "c")) {
            b.menu_root_id = "quick-actions";
            if (b.id == "default-scale-grip-c") b.id = "default-quick-actions-grip-c";
            changed = true;
        }
    for (auto& b : list)
        if (const auto* k = std::get_if<Keyboard>(&b.trigger); k && b.id == "default-scale-b" && k->accelerator == "B") {
            b.trigger = Keyboard{"Alt+B"};
            changed = true;
        }
    for (auto& shipped : default_pie_config().bindings) {
        const auto key = trigger_key(shipped.trigger);
        const bool taken = blocked.contains(key) || std::any_of(list.begin(), list.end(), [&](const TriggerBinding& b) {
                               return b.id == shipped.id || (b.enabled && trigger_key(b.trigger) == key);
                           });
        if (taken) continue;
        list.push_back(std::move(shipped));
        changed = true;
    }
    return changed;
}

}  // namespace device_manager::pie
