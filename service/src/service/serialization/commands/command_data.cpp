#include "service/serialization/commands/command_data.hpp"

namespace korva::serialization::commands::v3_1 {

namespace {

namespace json = core::json;

// A permutation text as basis_converter::permutation_from_string splits it,
// without its log lines: `invalid` tells the caller instead.
core::basis_converter quiet_basis(std::string_view text, bool& invalid) {
    const auto space = text.find(' ');
    const std::string_view piece = text.substr(0, space);
    const bool deprecated =
        space != std::string_view::npos && text.substr(text.rfind(' ') + 1) == "deprecated";
    auto a = core::axes::parse(piece);
    if (!a || !core::basis_converter::is_valid_permutation(*a)) invalid = true;
    return core::basis_converter(a.value_or(core::axes{}), deprecated, false);
}

template <class T>
json::error read_payload(T& payload, std::string_view text) {
    return json::read(text, payload);
}

}  // namespace

void command_data::read_permutation(std::string_view raw) {
    json::reader r(raw);
    r.skip_ws();
    if (r.peek() != '"') return;
    std::string text;
    r.read_string(text);
    if (!r.ok()) return;
    auto a = core::axes::parse(text);
    if (!a || !core::basis_converter::is_valid_permutation(*a)) permutation_invalid = true;
    permutation = a.value_or(core::axes{});
    basis.emplace(*permutation, false, false);
}

namespace detail {

void read_permutation_field(json::reader& r, command_data& d) {
    const auto text = r.capture_value();
    if (r.ok()) d.read_permutation(text);
}

void read_basis_field(json::reader& r, command_data& d) {
    if (r.try_null()) {
        if (r.ok()) d.basis.reset();
        return;
    }
    if (!d.basis) d.basis.emplace();
    r.read_object([&](std::string_view key) {
        if (key != "permutation") return r.skip_value();
        std::string text;
        r.read_string(text);
        if (r.ok()) *d.basis = quiet_basis(text, d.permutation_invalid);
    });
}

}  // namespace detail

json::error read(command_data& payload, std::string_view text) {
    return read_payload(payload, text);
}
json::error read(session_command_data& payload, std::string_view text) {
    return read_payload(payload, text);
}
json::error read(torvik_command_data& payload, std::string_view text) {
    return read_payload(payload, text);
}
json::error read(sarn_grip_command_data& payload, std::string_view text) {
    return read_payload(payload, text);
}
json::error read(wireless_sarn_grip_command_data& payload, std::string_view text) {
    return read_payload(payload, text);
}

json::error read(safety_commands& payload, std::string_view text) {
    return json::read(text, payload);
}

bool requests_motor_driver_release(const safety_commands& payload) noexcept {
    return payload.motor_driver && payload.motor_driver->release &&
           payload.motor_driver->release->execute.value_or(true);
}

}  // namespace korva::serialization::commands::v3_1
