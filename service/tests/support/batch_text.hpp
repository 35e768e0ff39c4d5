#pragma once
// A batch as text, for comparing two batches: every command with the members
// it carries and every module entry, entries with empty lists left out. Used
// by the tests and the command fuzz targets alike.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "service/commands/system_commands.hpp"

namespace korva::test {

namespace batch_text {

inline void put(std::ostream& o, const char* name, const std::optional<glm::vec3>& v) {
    if (v) o << ' ' << name << '(' << v->x << ',' << v->y << ',' << v->z << ')';
}
inline void put(std::ostream& o, const char* name, const std::optional<core::math::angles3>& v) {
    if (v) o << ' ' << name << '(' << v->a0 << ',' << v->a1 << ',' << v->a2 << ')';
}
inline void put(std::ostream& o, const char* name, const std::optional<float>& v) {
    if (v) o << ' ' << name << '(' << *v << ')';
}
inline void put(std::ostream& o, const char* name, const std::optional<std::string>& v) {
    if (v) o << ' ' << name << "('" << *v << "')";
}
template <class E>
void put_enum(std::ostream& o, const char* name, const std::optional<E>& v) {
    if (v) o << ' ' << name << '(' << static_cast<int>(*v) << ')';
}

// A command's type and every member it carries.
template <class C>
std::string command(const C& c) {
    std::ostringstream o;
    o << static_cast<int>(c.type) << " flags(" << c.flags << ')';
    put(o, "position", c.position);
    put(o, "vector", c.vector);
    put(o, "scalar", c.scalar);
    put(o, "gain", c.gain);
    put(o, "angles", c.angles);
    put(o, "torques", c.torques);
    if (c.transform) o << " transform";
    if (c.rotation)
        o << " rotation(" << c.rotation->w << ',' << c.rotation->x << ',' << c.rotation->y << ','
          << c.rotation->z << ')';
    put(o, "scale", c.scale);
    put(o, "pivot", c.pivot);
    if (c.clear_pivot) o << " clear_pivot";
    if (c.basis) o << " basis(" << c.basis->permutation_to_string() << ')';
    put_enum(o, "preset", c.preset);
    put(o, "name", c.name);
    put(o, "required_version", c.required_version);
    if (c.extension_data)
        for (const auto byte : *c.extension_data) o << ' ' << static_cast<int>(byte);
    if (c.serialization) {
        std::string text;
        core::json::write(*c.serialization, text);
        o << " serialization" << text;
    }
    put_enum(o, "scope", c.scope);
    put_enum(o, "trigger_mode", c.trigger_mode);
    if constexpr (requires { c.refresh; })
        if (c.refresh) o << " refresh";
    return o.str();
}
inline std::string command(const service::commands::extra_command& e) {
    return e.name + " " + e.payload;
}

template <class T>
void lists(std::vector<std::string>& lines, const char* map,
           const service::commands::per_device<T>& entries) {
    for (const auto& [id, list] : entries)
        for (std::size_t i = 0; i < list.size(); ++i)
            lines.push_back(std::string(map) + " '" + id + "' " + std::to_string(i) + ": " +
                            command(list[i]));
}

}  // namespace batch_text

// Both ids and every command and module entry of a batch, a line each, in an
// order of their own: two batches that would act alike read alike, whatever
// entries with empty lists either holds.
inline std::string describe(const service::commands::system_commands& b) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < b.session_commands.size(); ++i)
        lines.push_back("session " + std::to_string(i) + ": " +
                        batch_text::command(b.session_commands[i]));
    for (std::size_t i = 0; i < b.session_extra_commands.size(); ++i)
        lines.push_back("session extra " + std::to_string(i) + ": " +
                        batch_text::command(b.session_extra_commands[i]));
    batch_text::lists(lines, "torvik", b.torvik_commands);
    batch_text::lists(lines, "torvik extra", b.torvik_extra_commands);
    batch_text::lists(lines, "torvik configure", b.torvik_configures);
    batch_text::lists(lines, "sarn_grip", b.sarn_grip_commands);
    batch_text::lists(lines, "sarn_grip extra", b.sarn_grip_extra_commands);
    batch_text::lists(lines, "sarn_grip configure", b.sarn_grip_configures);
    batch_text::lists(lines, "wireless", b.wireless_sarn_grip_commands);
    batch_text::lists(lines, "wireless extra", b.wireless_sarn_grip_extra_commands);
    batch_text::lists(lines, "wireless configure", b.wireless_sarn_grip_configures);
    std::sort(lines.begin(), lines.end());
    std::string out = "ids " + std::to_string(b.session_id) + " " +
                      std::to_string(b.origin_session_id) + "\n";
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace korva::test
