#include "core/settings.hpp"

#include "core/lasting.hpp"

namespace korva::core {

settings& settings::instance() {
    // Function-local: usable from any static initialiser, whatever the order
    // in which translation units are initialised.
    static lasting<settings> registry;
    return *registry;
}

bool settings::has_setting_internal(std::string_view key) const {
    return _entries.find(key) != _entries.end();
}

bool settings::has_setting(std::string_view key) { return instance().has_setting_internal(key); }

settings::setting_entry* settings::find(std::string_view key) {
    const auto found = _entries.find(key);
    return found == _entries.end() ? nullptr : &found->second;
}

std::optional<std::string> settings::redirect(std::string_view key) {
    auto canonical = get_canonical_key(key);
    if (canonical) KORVA_WARNING("settings: deprecated key `{}` used, use `{}` instead", key, *canonical);
    return canonical;
}

void settings::run(const std::vector<callback>& callbacks) {
    for (const auto& cb : callbacks) cb();
}

bool settings::insert(std::string_view key, setting_entry entry) {
    std::lock_guard lock(_mutex);
    return !_entries.insert_or_assign(std::string(key), std::move(entry)).second;
}

bool settings::apply_json(std::string_view key, std::string_view json) {
    KORVA_FAIL_IF_V_MSG(!has_setting(key), false, "Couldn't find setting `{}`", key);
    if (auto canonical = redirect(key)) return apply_json(*canonical, json);
    KORVA_FAIL_IF_V_MSG(is_setting_locked(key), false,
                        "Cannot modify boot setting `{}` after initialization", key);
    auto callbacks = with_entry(key, [json](setting_entry& entry) {
        return entry.from_json_fn(json) ? std::optional(entry.callbacks) : std::nullopt;
    });
    if (!callbacks) return false;
    run(*callbacks);
    KORVA_TRACE("Setting `{}` changed to `{}`", key, json);
    return true;
}

bool settings::check_json(std::string_view key, std::string_view json) {
    if (!has_setting(key)) return false;
    if (auto canonical = get_canonical_key(key)) return check_json(*canonical, json);
    if (is_setting_locked(key)) return false;
    return with_entry(key, [json](setting_entry& entry) { return entry.check_json_fn(json); });
}

bool settings::apply(std::string_view key, std::any value) {
    KORVA_FAIL_IF_V_MSG(!has_setting(key), false, "Couldn't find setting `{}`", key);
    if (auto canonical = redirect(key)) return apply(*canonical, std::move(value));
    KORVA_FAIL_IF_V_MSG(is_setting_locked(key), false,
                        "Cannot modify boot setting `{}` after initialization", key);
    const setting_entry& entry = *instance().find(key);
    KORVA_FAIL_IF_V_MSG(entry.value_type_id != std::type_index(value.type()), false,
                        "Value type does not match the registered setting type at `{}`.", key);
    auto callbacks = with_entry(key, [&value](setting_entry& e) {
        return e.apply_fn(value) ? std::optional(e.callbacks) : std::nullopt;
    });
    if (!callbacks) return false;
    run(*callbacks);
    return true;
}

std::string settings::get_json(std::string_view key) {
    KORVA_FAIL_IF_V_MSG(!has_setting(key), "", "Couldn't find setting `{}`", key);
    if (auto canonical = redirect(key)) return get_json(*canonical);
    return with_entry(key, [](setting_entry& entry) { return entry.to_json_fn(); });
}

property_type_hint settings::get_type_hint(std::string_view key) {
    using enum property_type_hint;
    KORVA_FAIL_IF_V_MSG(!has_setting(key), GENERIC, "Couldn't find setting `{}`", key);
    if (auto canonical = redirect(key)) return get_type_hint(*canonical);
    return with_entry(key, [](setting_entry& entry) { return entry.hint_fn(); });
}

settings::constraint_ptr settings::get_constraint(std::string_view key) {
    KORVA_FAIL_IF_V_MSG(!has_setting(key), nullptr, "Couldn't find setting `{}`", key);
    if (auto canonical = redirect(key)) return get_constraint(*canonical);
    return with_entry(key, [](setting_entry& entry) { return entry.get_constraint_fn(); });
}

bool settings::reset(std::string_view key) {
    KORVA_FAIL_IF_V_MSG(!has_setting(key), false, "Couldn't find setting `{}`", key);
    if (auto canonical = redirect(key)) return reset(*canonical);
    KORVA_FAIL_IF_V_MSG(is_setting_locked(key), false,
                        "Cannot modify boot setting `{}` after initialization", key);
    auto callbacks = with_entry(key, [](setting_entry& entry) {
        entry.reset_fn();
        return entry.callbacks;
    });
    // A reset is a change like any other: state derived from the value must
    // follow it back to the default.
    run(callbacks);
    return true;
}

bool settings::is_setting_locked(std::string_view key) {
    const auto canonical = get_canonical_key(key);
    if (canonical) return is_setting_locked(*canonical);
    const settings& self = instance();
    return self._boot_locked.load(std::memory_order_acquire) && self._boot_keys.contains(key);
}

std::optional<std::string> settings::get_canonical_key(std::string_view key) {
    return locked(key, [](const setting_entry* entry) {
        return entry ? entry->canonical_key : std::nullopt;
    });
}

std::uint8_t settings::get_flags(std::string_view key) {
    return locked(key, [](const setting_entry* entry) {
        return entry ? entry->flags : std::uint8_t{0};
    });
}

std::string settings::get_description(std::string_view key) {
    return locked(key, [](const setting_entry* entry) {
        return entry ? entry->description : std::string();
    });
}

void settings::set_flags(std::string_view key, std::uint8_t flags) {
    locked(key, [flags](setting_entry* entry) {
        if (entry) entry->flags = flags;
    });
}

void settings::set_description(std::string_view key, std::string_view description) {
    locked(key, [description](setting_entry* entry) {
        if (entry) entry->description = description;
    });
}

void settings::set_constraint(std::string_view key, constraint_ptr constraint) {
    locked(key, [&constraint](setting_entry* entry) {
        if (entry) entry->set_constraint_fn(std::move(constraint));
    });
}

void settings::register_setting_callback(std::string_view key, callback cb) {
    KORVA_FAIL_IF_MSG(!has_setting(key), "Couldn't find setting `{}`", key);
    with_entry(key, [&cb](setting_entry& entry) { entry.callbacks.push_back(std::move(cb)); });
}

void settings::register_setting_alias(std::string_view alias, std::string_view canonical,
                                      std::uint8_t flags) {
    const std::string old_key_str(alias);
    const std::string canonical_str(canonical);
    KORVA_FAIL_IF_MSG(!instance().has_setting_internal(canonical_str),
                      "Cannot register alias `{}` → `{}`: canonical key not found.", old_key_str,
                      canonical_str);
    KORVA_FAIL_IF_MSG(instance().has_setting_internal(old_key_str),
                      "Cannot register alias `{}`: key already registered.", old_key_str);
    setting_entry entry;
    entry.flags = flags | setting_flag::deprecated;
    entry.canonical_key = canonical_str;
    settings& self = instance();
    std::lock_guard lock(self._mutex);
    self._entries.try_emplace(old_key_str, std::move(entry));
}

void settings::lock_boot_settings() noexcept {
    instance()._boot_locked.store(true, std::memory_order_release);
}

void settings::unlock_boot_settings() noexcept {
    instance()._boot_locked.store(false, std::memory_order_release);
}

bool settings::boot_settings_locked() noexcept {
    return instance()._boot_locked.load(std::memory_order_acquire);
}

std::vector<std::string> settings::keys() {
    const settings& self = instance();
    std::vector<std::string> out;
    out.reserve(self._entries.size());
    for (const auto& [key, entry] : self._entries) out.push_back(key);
    return out;
}

}  // namespace korva::core
