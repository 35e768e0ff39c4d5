#include "service/serialization/commands/v3_1.hpp"

#include <algorithm>
#include <array>
#include <forward_list>

#include "core/json/reader.hpp"

namespace korva::serialization::commands::v3_1 {

namespace {

namespace json = core::json;

struct named_value {
    std::string_view name;
    std::string_view text;
    std::size_t order;
};

// Scratch of the name-keyed readers, kept per thread so that a steady stream
// of messages reads without allocating. Level 1 is for the session's
// "configure" object, read while level 0 holds the session block.
struct named_scratch {
    std::vector<named_value> values;
    std::forward_list<std::string> unescaped;  // names that held escapes
};
thread_local std::array<named_scratch, 2> t_scratch;

bool plain_key(std::string_view raw) noexcept {
    for (const char c : raw)
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// The members of the object at `r` into `s.values`, in text order.
void collect_named(json::reader& r, named_scratch& s) {
    s.values.clear();
    s.unescaped.clear();
    r.read_object([&](std::string_view raw_key) {
        std::string_view name = raw_key;
        if (!plain_key(raw_key)) {
            s.unescaped.emplace_front();
            if (!r.unescape_key(raw_key, s.unescaped.front())) return;
            name = s.unescaped.front();
        }
        const auto value = r.capture_value();
        if (r.ok()) s.values.push_back({name, value, s.values.size()});
    });
}

// Sorted by name, a repeated name keeping its later value.
void sort_named(named_scratch& s) {
    auto& v = s.values;
    std::sort(v.begin(), v.end(), [](const named_value& a, const named_value& b) {
        return a.name != b.name ? a.name < b.name : a.order < b.order;
    });
    std::size_t out = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i + 1 < v.size() && v[i + 1].name == v[i].name) continue;
        v[out++] = v[i];
    }
    v.resize(out);
}

// Reads `text` as an object of names to raw values into `s.values`, sorted by
// name, a repeated name keeping its later value. False (and nothing) when the
// text is not a well-formed object.
bool read_named(std::string_view text, named_scratch& s) {
    json::reader r(text);
    collect_named(r, s);
    if (!r.ok()) {
        s.values.clear();
        return false;
    }
    sort_named(s);
    return true;
}

// What read_named(r.capture_value(), s) gives, passing over the text once
// where it can: an object that reads in place is the text the capture would
// have taken, unless a '/' in it might start a comment, which the capture
// checks and the member reads do not. Any other value is captured first.
bool capture_named(json::reader& r, named_scratch& s) {
    r.skip_ws();
    if (r.ok() && r.peek() == '{') {
        const auto rest = r.remaining();
        json::reader in_place(rest);
        collect_named(in_place, s);
        if (in_place.ok()) {
            const auto text = rest.substr(0, in_place.position());
            if (text.find('/') == std::string_view::npos) {
                r.advance(text.size());
                sort_named(s);
                return true;
            }
        }
    }
    const auto text = r.capture_value();
    return r.ok() && read_named(text, s);
}

// Reads a payload into an empty slot; a slot already filled keeps its payload.
template <class E, class T>
void store_payload(enum_table<E, T>& table, E key, std::string_view text) {
    if (table.contains(key)) return;
    if (!read(table.try_emplace(key), text).ok()) table.erase(key);
}

void store_raw(raw_map& map, std::string_view name, std::string_view text) {
    if (map.find(name) == map.end()) map.emplace(std::string(name), std::string(text));
}

template <class E, class T>
void store_named(const named_scratch& s, enum_table<E, T>& known, raw_map& extra) {
    for (const auto& [name, text, order] : s.values) {
        if (const auto key = enum_from_name<E>(name))
            store_payload(known, *key, text);
        else
            store_raw(extra, name, text);
    }
}

template <class E, class T>
void read_named_entries(std::string_view raw, named_scratch& s, enum_table<E, T>& known,
                        raw_map& extra) {
    if (read_named(raw, s)) store_named(s, known, extra);
}

// {"execute": bool or null, ...the options patch's groups}, in one pass: a
// member is read as the patch reads it, "execute" as the flag, any other
// passed over. Fails as reading the flag and the patch each on its own would.
bool read_serialization(std::string_view text, serialization_configure& entry) {
    constexpr auto& groups = json::detail::record_entries<serial_options_patch>;
    json::reader r(text);
    r.read_object([&](std::string_view key) {
        if (key == "execute") return r.read(entry.execute);
        for (const auto& g : groups) {
            if (g.name != key) continue;
            if (g.read)
                g.read(r, entry.options);
            else
                r.skip_value();
            return;
        }
        r.skip_value();
    });
    return r.ok();
}

template <class Entry>
void read_entry(json::reader& r, Entry& entry) {
    r.read_object([&](std::string_view key) {
        if (key == "device_id") {
            r.read_string(entry.device_id);
        } else if (key == "commands") {
            auto& s = t_scratch[0];
            if (capture_named(r, s)) store_named(s, entry.commands, entry.extra_commands);
        } else if (key == "configure") {
            auto& s = t_scratch[0];
            if (capture_named(r, s)) store_named(s, entry.configure, entry.extra_configure);
        } else {
            r.skip_value();
        }
    });
}

// Elements already in the list are read over in place, further ones appended;
// the list then takes the array's length.
template <class Entry>
void read_list(json::reader& r, std::vector<Entry>& list) {
    std::size_t count = 0;
    r.read_array(
        [&](std::size_t i) {
            if (i == list.size()) list.emplace_back();
            read_entry(r, list[i]);
            count = i + 1;
        },
        json::error_code::expected_bracket);
    if (r.ok()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(count), list.end());
}

void store_session(const named_scratch& s, session_incoming_commands& session) {
    for (const auto& [name, text, order] : s.values) {
        if (name == "configure") {
            session.read_configure(text);
        } else if (const auto key = enum_from_name<session_command_type>(name)) {
            store_payload(session.commands, *key, text);
        }
    }
}

}  // namespace

void session_incoming_commands::read_configure(std::string_view raw) {
    auto& s = t_scratch[1];
    if (!read_named(raw, s)) return;
    for (const auto& [name, text, order] : s.values) {
        if (name == "serialization") {
            serialization_configure entry;
            if (read_serialization(text, entry)) serialization = entry;
        } else if (const auto key = enum_from_name<session_config_type>(name)) {
            store_payload(configure, *key, text);
        } else {
            store_raw(extra_configure, name, text);
        }
    }
}

void session_incoming_commands::clear() noexcept {
    configure.clear();
    extra_configure.clear();
    commands.clear();
    serialization.reset();
}

template <class CommandType, class Payload>
void device_commands<CommandType, Payload>::read_commands(std::string_view raw) {
    read_named_entries(raw, t_scratch[0], commands, extra_commands);
}

template <class CommandType, class Payload>
void device_commands<CommandType, Payload>::read_configure(std::string_view raw) {
    read_named_entries(raw, t_scratch[0], configure, extra_configure);
}

template struct device_commands<torvik_command_type, torvik_command_data>;
template struct device_commands<sarn_grip_command_type, sarn_grip_command_data>;
template struct device_commands<wireless_sarn_grip_command_type, wireless_sarn_grip_command_data>;

void incoming_commands::read_session(std::string_view raw) {
    if (read_named(raw, t_scratch[0])) store_session(t_scratch[0], session);
}

void incoming_commands::clear() noexcept {
    session_id = 0;
    session.clear();
    torvik3.clear();
    sarn_grip.clear();
    wireless_sarn_grip.clear();
}

json::error read(incoming_commands& message, std::string_view text) {
    if (text.empty()) return {json::error_code::no_read_input, 0};
    json::reader r(text);
    r.read_object([&](std::string_view key) {
        if (key == "session_id") {
            r.read(message.session_id);
        } else if (key == "session") {
            auto& s = t_scratch[0];
            if (capture_named(r, s)) store_session(s, message.session);
        } else if (key == "torvik3") {
            read_list(r, message.torvik3);
        } else if (key == "sarn_grip") {
            read_list(r, message.sarn_grip);
        } else if (key == "wireless_sarn_grip") {
            read_list(r, message.wireless_sarn_grip);
        } else {
            r.skip_value();
        }
    });
    return r.error();
}

}  // namespace korva::serialization::commands::v3_1
