#include "service/settings/marshalling.hpp"

#include <algorithm>

#include "core/json/reader.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/utils.hpp"
#include "service/events/event_system.hpp"
#include "service/events/settings_events.hpp"

namespace korva::service::marshalling {

namespace {

void store(const std::string& key, std::string_view text, settings_pairs& pairs) {
    if (auto canonical = core::settings::get_canonical_key(key)) {
        KORVA_PUBLISH_EVENT(
            events::event<events::settings_deprecated_key_event_data>({}, {key, *canonical}));
        KORVA_WARNING("settings: config contains deprecated key `{}`, loading as `{}`",
                      core::log_excerpt(key), *canonical);
        pairs.insert_or_assign(*canonical, core::json::raw_json{std::string(text)});
    } else {
        pairs.insert_or_assign(key, core::json::raw_json{std::string(text)});
    }
}

// The members of the object at the reader's position.
void walk(core::json::reader& r, const std::set<std::string>& known_keys, settings_pairs& pairs,
          const std::string& prefix) {
    std::string name;
    r.read_object([&](std::string_view raw_key) {
        if (!r.unescape_key(raw_key, name)) return;
        std::replace(name.begin(), name.end(), '\\', '/');
        const std::string key = prefix.empty() ? name : prefix + "/" + name;
        const bool known = known_keys.contains(key);
        r.skip_ws();
        if (!known && r.peek() == '{') return walk(r, known_keys, pairs, key);
        const std::string_view text = r.capture_value();
        if (!r.ok()) return;
        if (!known) {
            KORVA_PUBLISH_EVENT(events::event<events::settings_invalid_key_data>({}, {key}));
            KORVA_TRACE("Settings key `{}` never found", core::log_excerpt(key));
            return;
        }
        store(key, text, pairs);
    });
}

}  // namespace

void settings_to_key_value_pairs(std::string_view document, const std::set<std::string>& known_keys,
                                 settings_pairs& pairs, const std::string& prefix) {
    core::json::reader r(document);
    r.skip_ws();
    if (r.peek() != '{') return;
    walk(r, known_keys, pairs, prefix);
}

}  // namespace korva::service::marshalling
