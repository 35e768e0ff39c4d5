#include "features/shortcuts.hpp"

#include "framework/log.hpp"
#include "service/integrations.hpp"
#include "util/store.hpp"

namespace device_manager::features::shortcuts {

namespace {

using framework::LogLevel;
using Json = device_manager::ordered_json;
namespace integrations = service::integrations;

constexpr std::string_view log_target = "device_manager::features::shortcuts";
constexpr const char* shortcuts_key = "shortcuts";
constexpr const char* version_key = "seededDefaultsVersion";

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

Expected<ShortcutsConfig> read_stored(const framework::Store& store, const Json& value) {
    if (const auto text = util::store::current_file_text(store, shortcuts_key, value))
        if (auto from_text = read_shortcuts_member(*text)) return std::move(*from_text);
    return read_shortcuts_config(value);
}

// A record refused only for a repeated key: a save would write the parsed
// value, which has folded it, over what the user wrote.
bool folded_by_save(const framework::Store& store, const Json& value) {
    const auto text = util::store::current_file_text(store, shortcuts_key, value);
    if (!text) return false;
    const auto from_text = read_shortcuts_member(*text);
    return from_text && !*from_text && read_shortcuts_config(value);
}

void emit_changed(framework::AppHandle& app) {
    integrations::reload_triggers(app);
    app.emit("shortcuts-config-changed", triggers::to_value(integrations::current_statuses(app)));
}

}  // namespace

std::optional<ShortcutsConfig> load_shortcuts_config(framework::AppHandle& app) {
    auto store = app.stores().load(store_file);
    if (!store) return std::nullopt;
    const auto stored = (*store)->get(shortcuts_key);
    if (!stored) return std::nullopt;
    auto config = read_stored(**store, *stored);
    if (!config) {
        log(LogLevel::Error, "shortcuts.json: failed to deserialize: " + config.error());
        return std::nullopt;
    }
    if (config->schema_version != 1) {
        log(LogLevel::Warn, "shortcuts.json: unsupported schema_version " + std::to_string(config->schema_version) +
                                ", ignoring");
        return std::nullopt;
    }
    return std::move(*config);
}

void init_shortcuts(framework::AppHandle& app) {
    auto opened = app.stores().load(store_file);
    if (!opened) {
        log(LogLevel::Error, "shortcuts.json: failed to open store for init: " + opened.error());
        return;
    }
    auto& store = **opened;
    if (!store.has(shortcuts_key)) {
        store.set(shortcuts_key, to_value(default_shortcuts_config()));
        store.set(version_key, seeded_defaults_version);
        if (const auto saved = store.save(); !saved)
            log(LogLevel::Error, "shortcuts.json: failed to save defaults: " + saved.error());
        else
            log(LogLevel::Info, "shortcuts.json initialized with defaults");
        return;
    }
    if (util::store::seeded_version_current(store.get(version_key), seeded_defaults_version)) return;
    auto config = load_shortcuts_config(app);
    if (!config && folded_by_save(store, *store.get(shortcuts_key))) return;
    if (config) {
        std::vector<std::pair<std::string, std::string>> dropped;
        const bool changed = upgrade_seeded_defaults(*config, &dropped);
        for (const auto& [id, action] : dropped)
            log(LogLevel::Info, "shortcuts.json: dropping '" + id + "' (action '" + action +
                                    "') - action no longer selectable");
        if (changed) {
            store.set(shortcuts_key, to_value(*config));
            log(LogLevel::Info, "shortcuts.json: merged seeded default upgrades");
        }
    }
    store.set(version_key, seeded_defaults_version);
    if (const auto saved = store.save(); !saved)
        log(LogLevel::Error, "shortcuts.json: failed to save seeded defaults: " + saved.error());
}

framework::Answer shortcuts_get_config(framework::AppHandle& app) {
    auto store = app.stores().load(store_file);
    if (!store) return framework::Answer::failure(store.error());
    const auto stored = (*store)->get(shortcuts_key);
    if (!stored) return Json();
    auto config = read_stored(**store, *stored);
    if (!config) {
        log(LogLevel::Error, "shortcuts.json: failed to deserialize for UI, treating as unset: " + config.error());
        return Json();
    }
    return to_answer(*config);
}

framework::Answer shortcuts_save_config(framework::AppHandle& app, const ShortcutsConfig& config) {
    if (config.schema_version != 1)
        return framework::Answer::failure("Unsupported shortcuts config schema_version: " +
                                          std::to_string(config.schema_version));
    auto store = app.stores().load(store_file);
    if (!store) return framework::Answer::failure(store.error());
    (*store)->set(shortcuts_key, to_value(config));
    if (const auto saved = (*store)->save(); !saved) return framework::Answer::failure(saved.error());
    log(LogLevel::Info, "shortcuts.json saved (" + std::to_string(config.shortcuts.size()) + " shortcuts)");
    emit_changed(app);
    return Json();
}

framework::Answer shortcuts_reset_config(framework::AppHandle& app) {
    auto shipped = default_shortcuts_config();
    auto store = app.stores().load(store_file);
    if (!store) return framework::Answer::failure(store.error());
    (*store)->set(shortcuts_key, to_value(shipped));
    (*store)->set(version_key, seeded_defaults_version);
    if (const auto saved = (*store)->save(); !saved) return framework::Answer::failure(saved.error());
    log(LogLevel::Info, "shortcuts.json reset to shipped defaults");
    emit_changed(app);
    return to_answer(shipped);
}

void register_shortcut_commands(framework::Commands& c, framework::AppHandle& app) {
    using framework::Answer;
    using framework::Args;
    using framework::Invocation;
    using framework::Task;
    c.add_async("shortcuts_get_config", [&app](Args, Invocation) -> Task<Answer> { co_return shortcuts_get_config(app); });
    c.add_async("shortcuts_save_config", [&app](Args a, Invocation) -> Task<Answer> {
        const auto config = a.get<ShortcutsConfig>("config");
        if (!config) co_return Answer::failure(config.error());
        co_return shortcuts_save_config(app, *config);
    });
    c.add_async("shortcuts_reset_config",
                [&app](Args, Invocation) -> Task<Answer> { co_return shortcuts_reset_config(app); });
    c.add_async("actions_get_catalog", [](Args, Invocation) -> Task<Answer> { co_return actions::catalog_value(); });
}

}  // namespace device_manager::features::shortcuts
