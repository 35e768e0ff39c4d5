#include "pie/config.hpp"

#include "features/shortcuts.hpp"
#include "framework/log.hpp"
#include "pie/product_config.hpp"
#include "pie/seeded_defaults.hpp"
#include "service/integrations.hpp"
#include "util/store.hpp"

namespace device_manager::pie {

namespace {

using framework::LogLevel;
using Json = device_manager::ordered_json;
namespace integrations = service::integrations;

constexpr std::string_view log_target = "device_manager::pie::config";
constexpr const char* pie_key = "pie";
constexpr const char* version_key = "seededDefaultsVersion";
constexpr std::int64_t current_version = 7;

void log(LogLevel level, std::string_view message) { framework::log_write(level, log_target, message); }

// From the file's text while it is current (a repeated key is refused
// there), else from the value.
Expected<PieConfig> read_stored(const framework::Store& store, const Json& value) {
    if (const auto text = util::store::current_file_text(store, pie_key, value))
        if (auto from_text = read_pie_member(*text)) return std::move(*from_text);
    return read_pie_config(value);
}

// A record refused only for a repeated key: a save would write the parsed
// value, which has folded it, over what the user wrote.
bool folded_by_save(const framework::Store& store, const Json& value) {
    const auto text = util::store::current_file_text(store, pie_key, value);
    if (!text) return false;
    const auto from_text = read_pie_member(*text);
    return from_text && !*from_text && read_pie_config(value);
}

void emit_changed(framework::AppHandle& app) {
    integrations::reload_triggers(app);
    app.emit("pie-config-changed", triggers::to_value(integrations::current_statuses(app)));
}

}  // namespace

std::optional<PieConfig> load_pie_config(framework::AppHandle& app) {
    auto store = app.stores().load(store_file);
    if (!store) return std::nullopt;
    const auto stored = (*store)->get(pie_key);
    if (!stored) return std::nullopt;
    auto config = read_stored(**store, *stored);
    if (!config) {
        log(LogLevel::Error, "pie.json: failed to deserialize: " + config.error());
        return std::nullopt;
    }
    if (config->schema_version != 1) {
        log(LogLevel::Warn, "pie.json: unsupported schema_version " + std::to_string(config->schema_version) +
                                ", ignoring");
        return std::nullopt;
    }
    return std::move(*config);
}

void ensure_pie_config_initialized(framework::AppHandle& app) {
    auto opened = app.stores().load(store_file);
    if (!opened) {
        log(LogLevel::Error, "pie.json: failed to open store for init: " + opened.error());
        return;
    }
    auto& store = **opened;
    if (!store.has(pie_key)) {
        store.set(pie_key, to_value(default_pie_config()));
        store.set(version_key, current_version);
        if (const auto saved = store.save(); !saved) log(LogLevel::Error, "pie.json: failed to save defaults: " + saved.error());
        else log(LogLevel::Info, "pie.json initialized with defaults");
        return;
    }
    if (util::store::seeded_version_current(store.get(version_key), current_version)) return;
    auto config = load_pie_config(app);
    if (!config && folded_by_save(store, *store.get(pie_key))) return;
    if (config) {
        std::set<std::string> blocked;
        if (const auto shortcuts = features::shortcuts::load_shortcuts_config(app))
            blocked = features::shortcuts::enabled_shortcut_trigger_keys(*shortcuts);
        if (upgrade_pie_config(*config, blocked)) {
            store.set(pie_key, to_value(*config));
            log(LogLevel::Info, "pie.json: merged seeded default upgrades");
        }
    }
    store.set(version_key, current_version);
    if (const auto saved = store.save(); !saved) log(LogLevel::Error, "pie.json: failed to save seeded defaults: " + saved.error());
}

framework::Answer pie_get_config(framework::AppHandle& app) {
    auto store = app.stores().load(store_file);
    if (!store) return framework::Answer::failure(store.error());
    const auto stored = (*store)->get(pie_key);
    if (!stored) return Json();
    auto config = read_stored(**store, *stored);
    if (!config) {
        log(LogLevel::Error, "pie.json: failed to deserialize for UI, treating as unset: " + config.error());
        return Json();
    }
    return to_answer(*config);
}

framework::Answer pie_save_config(framework::AppHandle& app, const PieConfig& config) {
    if (config.schema_version != 1)
        return framework::Answer::failure("Unsupported pie config schema_version: " +
                                          std::to_string(config.schema_version));
    auto store = app.stores().load(store_file);
    if (!store) return framework::Answer::failure(store.error());
    (*store)->set(pie_key, to_value(config));
    if (const auto saved = (*store)->save(); !saved) return framework::Answer::failure(saved.error());
    log(LogLevel::Info, "pie.json saved (" + std::to_string(config.bindings.size()) + " bindings)");
    emit_changed(app);
    return Json();
}

framework::Answer pie_reset_config(framework::AppHandle& app) {
    auto shipped = default_pie_config();
    auto store = app.stores().load(store_file);
    if (!store) return framework::Answer::failure(store.error());
    (*store)->set(pie_key, to_value(shipped));
    (*store)->set(version_key, current_version);
    if (const auto saved = (*store)->save(); !saved) return framework::Answer::failure(saved.error());
    log(LogLevel::Info, "pie.json reset to shipped defaults");
    emit_changed(app);
    return to_answer(shipped);
}

void register_pie_config_commands(framework::Commands& c, framework::AppHandle& app) {
    using framework::Answer;
    using framework::Args;
    using framework::Invocation;
    c.add_async("pie_get_config", [&app](Args, Invocation) -> framework::Task<Answer> { co_return pie_get_config(app); });
    c.add_async("pie_save_config", [&app](Args a, Invocation) -> framework::Task<Answer> {
        const auto config = a.get<PieConfig>("config");
        if (!config) co_return Answer::failure(config.error());
        co_return pie_save_config(app, *config);
    });
    c.add_async("pie_reset_config", [&app](Args, Invocation) -> framework::Task<Answer> { co_return pie_reset_config(app); });
}

}  // namespace device_manager::pie
