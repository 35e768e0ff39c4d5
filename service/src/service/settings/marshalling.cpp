#include "service/settings/marshalling.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "service/events/event_system.hpp"
#include "service/events/settings_events.hpp"

namespace korva::service::marshalling {

void settings_to_key_value_pairs(const core::json::value& document,
                                 std::set<std::string> known_keys,
                                 std::unordered_map<std::string, core::json::value>& pairs,
                                 const std::string& prefix) {
    if (!document.is_object()) return;
    for (const auto& m : document.get_object()) {
        std::string name = m.key;
        std::replace(name.begin(), name.end(), '\\', '/');
        const std::string key = prefix.empty() ? name : prefix + "/" + name;
        const bool known = known_keys.contains(key);
        if (m.value.is_object() && !known) {
            settings_to_key_value_pairs(m.value, known_keys, pairs, key);
            continue;
        }
        if (!known) {
            KORVA_PUBLISH_EVENT(events::event<events::settings_invalid_key_data>({}, {key}));
            KORVA_TRACE("Settings key `{}` never found", key);
            continue;
        }
        if (auto canonical = core::settings::get_canonical_key(key)) {
            KORVA_PUBLISH_EVENT(events::event<events::settings_deprecated_key_event_data>(
                {}, {key, *canonical}));
            KORVA_WARNING("settings: config contains deprecated key `{}`, loading as `{}`", key,
                          *canonical);
            pairs.insert_or_assign(*canonical, m.value);
        } else {
            pairs.insert_or_assign(key, m.value);
        }
    }
}

}  // namespace korva::service::marshalling
