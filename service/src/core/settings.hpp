#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/property_constraints.hpp"
#include "core/setting_codec.hpp"
#include "core/setting_value.hpp"

namespace korva::core {

// Entry flags (low byte of a row's flags) and the boot marker (high byte).
namespace setting_flag {
inline constexpr std::uint8_t hidden = 0x01;
inline constexpr std::uint8_t deprecated = 0x02;
inline constexpr std::uint8_t advanced = 0x04;
inline constexpr std::uint8_t preview = 0x08;
inline constexpr std::uint8_t experimental = 0x10;
inline constexpr std::uint16_t boot = 0x100;
}  // namespace setting_flag

// One row of a constant settings catalogue. A range is attached only when
// max > min.
struct setting_def {
    std::string_view key;
    std::string_view description;
    std::uint16_t flags = 0;
    double min = 0;
    double max = 0;
    double step = 0;
};

// The handle of one backing value: where it lives, the value it held when the
// handle was made (its default), the constraint new values pass and the hint.
template <class T>
class property {
public:
    explicit property(setting_value<T>* backing)
        : value(backing),
          default_value(backing->get()),
          hint(property_deduce_type_hint(typeid(T))) {}

    // Passes `v` through the constraint, then publishes it; false, with nothing
    // stored, when the acceptance check refuses it. A constraint that hands
    // back another type throws std::bad_any_cast; nothing is stored then.
    bool apply(T v) const {
        if (constraint) {
            std::any boxed(std::move(v));
            constraint->apply(boxed);
            v = std::any_cast<T>(std::move(boxed));
        }
        if (accept && !accept(v)) return false;
        value->store(std::move(v));
        return true;
    }

    // Whether apply(v) would store a value; stores nothing.
    bool accepts(T v) const {
        if (constraint) {
            std::any boxed(std::move(v));
            constraint->apply(boxed);
            v = std::any_cast<T>(std::move(boxed));
        }
        return !accept || accept(v);
    }

    setting_value<T>* value;
    T default_value;
    std::shared_ptr<const property_constraint> constraint;
    property_type_hint hint;
    // Refuses values the setting's reader could not use (it logs why); runs
    // under the registry's lock, so it must not call the registry.
    std::function<bool(const T&)> accept;
};

// The process-wide registry of settings by slash key.
//
// Keys are registered only while the library loads, before any service thread
// exists, and never removed: lookups and walks take no lock. One mutex guards
// the entries' contents and every accessor call; change callbacks run after it
// is released, on the changing thread, and may change other settings.
//
// A component declares and registers a setting from its own translation unit:
//
//     inline setting_value<std::uint32_t> s_port{10000};   // in its header
//
//     const bool s_port_registered = [] {                   // in its .cpp
//         static property<std::uint32_t> p(&s_port);        // default: 10000
//         settings::register_setting(
//             setting_def{"communication/http/port", "HTTP REST API port (boot)", 0x100}, p);
//         settings::register_setting_callback("communication/http/port", [] { ... });
//         return true;
//     }();
class settings {
public:
    using callback = std::function<void()>;
    using constraint_ptr = std::shared_ptr<const property_constraint>;

    struct setting_entry {
        setting_entry() = default;  // an alias: no value, no accessors
        template <class T>
        setting_entry(std::string_view key, property<T>& p);
        setting_entry(setting_entry&&) = default;
        setting_entry& operator=(setting_entry&&) = default;
        setting_entry(const setting_entry&) = delete;
        setting_entry& operator=(const setting_entry&) = delete;

        std::vector<callback> callbacks;
        std::any holder;  // a copy of the property<T>, for typed reads
        std::type_index value_type_id{typeid(void)};
        std::uint8_t flags = 0;
        std::string description;
        std::optional<std::string> canonical_key;

        std::function<void()> reset_fn;
        std::function<bool(std::any&)> apply_fn;
        std::function<property_type_hint()> hint_fn;
        std::function<constraint_ptr()> get_constraint_fn;
        std::function<std::string()> to_json_fn;
        std::function<bool(std::string_view)> from_json_fn;
        std::function<bool(std::string_view)> check_json_fn;
        std::function<void(constraint_ptr)> set_constraint_fn;
    };

    static settings& instance();

    static bool has_setting(std::string_view key);

    // Value operations. An alias key leads, with a WARNING, to its canonical
    // key; a boot key refuses changes while the boot lock is engaged.
    static bool apply_json(std::string_view key, std::string_view json);
    // Whether apply_json would accept the text now (known key, not boot-locked,
    // a value of the setting's type that its checks pass); changes nothing,
    // runs no callback and logs no refusal.
    static bool check_json(std::string_view key, std::string_view json);
    static bool apply(std::string_view key, std::any value);
    template <class T>
    static T get(std::string_view key);
    static std::string get_json(std::string_view key);
    static property_type_hint get_type_hint(std::string_view key);
    static constraint_ptr get_constraint(std::string_view key);
    // False when refused: an unknown key, or a boot key under the boot lock.
    static bool reset(std::string_view key);

    // Description of the entry under this very key (no alias redirect).
    static bool is_setting_locked(std::string_view key);
    static std::optional<std::string> get_canonical_key(std::string_view key);
    static std::uint8_t get_flags(std::string_view key);
    static std::string get_description(std::string_view key);
    static void set_flags(std::string_view key, std::uint8_t flags);
    static void set_description(std::string_view key, std::string_view description);
    static void set_constraint(std::string_view key, constraint_ptr constraint);

    // Registration, at load only. The property must outlive the registry.
    template <class T>
    static void register_setting(std::string_view key, property<T>& p);
    template <class T>
    static void register_setting(const setting_def& row, property<T>& p);
    static void register_setting_callback(std::string_view key, callback cb);
    static void register_setting_alias(std::string_view alias, std::string_view canonical,
                                       std::uint8_t flags);

    // The engine engages the lock once it has applied its start settings and
    // releases it when it stops; it is written only while no server runs.
    static void lock_boot_settings() noexcept;
    static void unlock_boot_settings() noexcept;
    static bool boot_settings_locked() noexcept;
    // Every registered key, aliases included, in no particular order.
    static std::vector<std::string> keys();

    settings(const settings&) = delete;
    settings& operator=(const settings&) = delete;

private:
    struct key_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept {
            return std::hash<std::string_view>{}(key);
        }
    };
    using entry_map = std::unordered_map<std::string, setting_entry, key_hash, std::equal_to<>>;

    friend class lasting<settings>;
    settings() = default;
    ~settings() = default;

    bool has_setting_internal(std::string_view key) const;
    // Lock-free lookup of a present key; the key set never shrinks.
    setting_entry* find(std::string_view key);
    // The canonical key of an alias, after logging the deprecation WARNING.
    static std::optional<std::string> redirect(std::string_view key);
    static void run(const std::vector<callback>& callbacks);
    // Calls `f` under the mutex with the key's entry, null when absent.
    template <class F>
    static auto locked(std::string_view key, F&& f) {
        settings& self = instance();
        setting_entry* entry = self.find(key);
        std::lock_guard lock(self._mutex);
        return f(entry);
    }
    // The same for a key known to be present.
    template <class F>
    static auto with_entry(std::string_view key, F&& f) {
        return locked(key, [&f](setting_entry* entry) { return f(*entry); });
    }
    // Inserts or replaces as a whole; true when an entry was replaced.
    bool insert(std::string_view key, setting_entry entry);

    std::mutex _mutex;
    entry_map _entries;
    std::unordered_set<std::string, key_hash, std::equal_to<>> _boot_keys;
    std::atomic<bool> _boot_locked{false};
};

template <class T>
settings::setting_entry::setting_entry(std::string_view key, property<T>& p)
    : holder(p), value_type_id(typeid(T)) {
    static_assert(detail::setting_codec_defined<T>,
                  "a setting of this type needs #include \"core/setting_codec_json.hpp\"");
    reset_fn = [&p] { p.value->store(p.default_value); };
    apply_fn = [&p](std::any& value) { return p.apply(std::any_cast<T>(value)); };
    hint_fn = [&p] { return p.hint; };
    get_constraint_fn = [&p] { return p.constraint; };
    set_constraint_fn = [&p](constraint_ptr constraint) { p.constraint = std::move(constraint); };
    to_json_fn = [&p, key = std::string(key)]() -> std::string {
        std::string text;
        bool success = false;
        if constexpr (atomic_setting_type<T>)
            success = setting_codec<T>::write(p.value->load(), text);
        else
            success = setting_codec<T>::write(*p.value->load(), text);
        KORVA_FAIL_IF_V_MSG(!success, std::string(""), "Failed to serialize value of key `{}` to json",
                            key);
        return text;
    };
    from_json_fn = [&p, key = std::string(key)](std::string_view text) -> bool {
        // Read into a fresh value: keys the text leaves out take the type's
        // defaults, not the setting's current value.
        T scratch{};
        const bool success = setting_codec<T>::read(text, scratch);
        KORVA_FAIL_IF_V_MSG(!success, false, "Failed to apply new value to `{}` from string `{}`", key,
                            text);
        return p.apply(std::move(scratch));
    };
    check_json_fn = [&p](std::string_view text) -> bool {
        T scratch{};
        return setting_codec<T>::read(text, scratch) && p.accepts(std::move(scratch));
    };
}

template <class T>
T settings::get(std::string_view key) {
    KORVA_FAIL_IF_V_MSG(!has_setting(key), T(), "Couldn't find setting `{}`", key);
    if (auto canonical = redirect(key)) return get<T>(*canonical);
    const std::type_index registered = instance().find(key)->value_type_id;
    if (registered != std::type_index(typeid(T)))
        KORVA_FATAL("Type mismatch for `{}`, expected `{}` but got `{}`", key, typeid(T).name(),
                    registered.name());
    return with_entry(key, [](setting_entry& entry) {
        return std::any_cast<const property<T>&>(entry.holder).value->get();
    });
}

template <class T>
void settings::register_setting(std::string_view key, property<T>& p) {
    if (instance().insert(key, setting_entry(key, p)))
        KORVA_WARNING("Key collision at `{}`. Depends on order. This overrides the older entry.", key);
    KORVA_TRACE("Registered setting at `{}` (Hint: {})", key, property_type_hint_name(p.hint));
}

template <class T>
void settings::register_setting(const setting_def& row, property<T>& p) {
    register_setting(row.key, p);
    if ((row.flags >> 8) != 0) {
        settings& self = instance();
        std::lock_guard lock(self._mutex);
        self._boot_keys.emplace(row.key);
    }
    if (row.max > row.min)
        set_constraint(row.key, std::make_shared<const property_range>(row.min, row.max, row.step));
    set_flags(row.key, static_cast<std::uint8_t>(row.flags & 0xFF));
    set_description(row.key, row.description);
}

}  // namespace korva::core
