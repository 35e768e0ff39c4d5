#include "service/serialization/commands/rest_bodies.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "service/serialization/overlay.hpp"

namespace korva::serialization {

namespace {

namespace json = core::json;

// Reads a body whose plain members must all be given: `members` are the
// keys in order with their readers, checked for presence in that order.
template <std::size_t N, class F>
std::string read_required(std::string_view text, const std::array<std::string_view, N>& keys,
                          F&& read_member) {
    if (text.empty()) return std::string(json::error_name(json::error_code::no_read_input));
    std::array<bool, N> seen{};
    json::reader r(text);
    r.read_object([&](std::string_view key) {
        for (std::size_t i = 0; i < N; ++i)
            if (key == keys[i]) {
                read_member(r, i);
                seen[i] = true;
                return;
            }
        r.skip_value();
    });
    if (!r.ok()) return std::string(json::error_name(r.error().code));
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i]) return "missing field: '" + std::string(keys[i]) + "'";
    return {};
}

}  // namespace

namespace torvik3::v3_0 {

json::error read(torque_scaling& body, std::string_view text) {
    return json::read(text, body);
}

json::error read(gravity_comp& body, std::string_view text) {
    return json::read(text, body);
}

std::string read_body(torque_scaling& body, std::string_view text) {
    return read_required(text, std::array<std::string_view, 1>{"enabled"},
                         [&](json::reader& r, std::size_t) { r.read(body.enabled); });
}

std::string read_body(gravity_comp& body, std::string_view text) {
    return read_required(text, std::array<std::string_view, 2>{"enabled", "scaling_factor"},
                         [&](json::reader& r, std::size_t i) {
                             if (i == 0)
                                 r.read(body.enabled);
                             else
                                 r.read(body.scaling_factor);
                         });
}

}  // namespace torvik3::v3_0

namespace commands::v3_1 {

json::error read(body_orientation_patch& body, std::string_view text) {
    return json::read(text, body);
}

std::string read_body(body_orientation_patch& body, std::string_view text) {
    const auto result = read(body, text);
    if (!result.ok()) return std::string(json::error_name(result.code));
    if (!body.trigger_mode) return "missing field: 'trigger_mode'";
    if (*body.trigger_mode == body_orientation_trigger_mode::unknown)
        return "invalid field: 'trigger_mode'";
    return {};
}

std::optional<std::uint8_t> arm_trigger_mode(body_orientation_trigger_mode mode) noexcept {
    switch (mode) {
    case body_orientation_trigger_mode::freeze:
        return 0;
    case body_orientation_trigger_mode::inkwell:
        return 1;
    case body_orientation_trigger_mode::continuous:
        return 2;
    default:
        return std::nullopt;
    }
}

body_orientation_trigger_mode from_arm_trigger_mode(std::uint8_t mode) noexcept {
    if (mode == 1) return body_orientation_trigger_mode::inkwell;
    if (mode == 2) return body_orientation_trigger_mode::continuous;
    return body_orientation_trigger_mode::freeze;
}

}  // namespace commands::v3_1

namespace torvik3::v3_1 {

json::error read(safety_config_patch& patch, std::string_view text) {
    return json::read(text, patch);
}

json::error write(const safety_config_patch& patch, std::string& out) {
    out.clear();
    return json::write(patch, out);
}

void overlay(const safety_config_patch& patch, devices::safety_config_writable& target) {
    using version = decltype(target.schema_version);
    auto rest = patch;
    rest.schema_version.reset();
    serialization::overlay(rest, target);
    if (patch.schema_version)
        target.schema_version = static_cast<version>(
            std::clamp<std::int64_t>(*patch.schema_version, std::numeric_limits<version>::min(),
                                     std::numeric_limits<version>::max()));
}

}  // namespace torvik3::v3_1

}  // namespace korva::serialization
