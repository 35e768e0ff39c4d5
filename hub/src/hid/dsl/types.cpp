#include "hid/dsl/types.hpp"


namespace device_manager::hid::dsl {

namespace {

bool same_name(const GestureName& a, const GestureName& b) {
    if (a == b) return true;
    return a && b && *a == *b;
}

std::string name_text(const GestureName& n) { return debug_quote(n ? *n : std::string()); }

constexpr std::string_view mouse_button_names[] = {"Left", "Middle", "Right", "Back", "Forward"};

std::string_view button_text(io::MouseButton b) { return mouse_button_names[static_cast<std::size_t>(b)]; }

}  // namespace

bool command::AddForces::operator==(const AddForces& o) const {
    return same_name(name, o.name) && forces == o.forces && anchor == o.anchor;
}
bool command::RemoveForces::operator==(const RemoveForces& o) const { return same_name(name, o.name); }
bool command::Pulse::operator==(const Pulse& o) const {
    return same_name(name, o.name) && strength == o.strength && duration == o.duration;
}

std::string debug_text(const DslForcePrimitive& primitive) {
    std::string out;
    const auto field = [&](std::string_view key, float v, bool first = false) {
        out += first ? " { " : ", ";
        out += key;
        out += ": ";
        out += debug_number(v);
    };
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, force::Spring>) {
                out += "Spring";
                field("stiffness", p.stiffness, true);
                field("damping", p.damping);
            } else if constexpr (std::is_same_v<T, force::Drag>) {
                out += "Drag";
                field("fc", p.fc, true);
                field("fs_fc_ratio", p.fs_fc_ratio);
                field("vs", p.vs);
                field("mask_x", p.mask_x);
                field("mask_y", p.mask_y);
                field("mask_z", p.mask_z);
            } else if constexpr (std::is_same_v<T, force::Rail>) {
                out += "Rail";
                field("strength", p.strength, true);
                field("axis_x", p.axis_x);
                field("axis_y", p.axis_y);
                field("axis_z", p.axis_z);
            } else if constexpr (std::is_same_v<T, force::Plane>) {
                out += "Plane";
                field("strength", p.strength, true);
                field("damping", p.damping);
                field("normal_x", p.normal_x);
                field("normal_y", p.normal_y);
                field("normal_z", p.normal_z);
            } else if constexpr (std::is_same_v<T, force::StokesDrag>) {
                out += "StokesDrag";
                field("coefficient", p.coefficient, true);
                field("mask_x", p.mask_x);
                field("mask_y", p.mask_y);
                field("mask_z", p.mask_z);
            } else {
                out += "Pulse";
                field("amplitude", p.amplitude, true);
                field("duration", p.duration);
                out += ", velocity_scaled: ";
                out += p.velocity_scaled ? "true" : "false";
                field("direction_x", p.direction_x);
                field("direction_y", p.direction_y);
                field("direction_z", p.direction_z);
            }
        },
        primitive);
    return out + " }";
}

std::string debug_text(const DslOutputCommand& c) {
    std::string out;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, command::ButtonPress>) {
                out = "ButtonPress(" + std::string(button_text(v.button)) + ")";
            } else if constexpr (std::is_same_v<T, command::ButtonRelease>) {
                out = "ButtonRelease(" + std::string(button_text(v.button)) + ")";
            } else if constexpr (std::is_same_v<T, command::KeyPress>) {
                out = "KeyPress(" + io::debug_text(v.key) + ")";
            } else if constexpr (std::is_same_v<T, command::KeyRelease>) {
                out = "KeyRelease(" + io::debug_text(v.key) + ")";
            } else if constexpr (std::is_same_v<T, command::MoveMouse>) {
                out = "MoveMouse(" + std::to_string(v.dx) + ", " + std::to_string(v.dy) + ")";
            } else if constexpr (std::is_same_v<T, command::Scroll>) {
                out = "Scroll(" + std::to_string(v.amount) + ", " + std::to_string(v.axis) + ")";
            } else if constexpr (std::is_same_v<T, command::AddForces>) {
                out = "AddForces(" + name_text(v.name) + ", [";
                for (std::size_t k = 0; k < v.forces.size(); ++k) {
                    if (k) out += ", ";
                    out += debug_text(v.forces[k]);
                }
                out += "], (";
                for (std::size_t k = 0; k < 3; ++k) {
                    if (k) out += ", ";
                    out += debug_number(v.anchor[k]);
                }
                out += "))";
            } else if constexpr (std::is_same_v<T, command::RemoveForces>) {
                out = "RemoveForces(" + name_text(v.name) + ")";
            } else {
                out = "Pulse(" + name_text(v.name) + ", ";
                out += debug_number(v.strength);
                out += ", ";
                out += debug_number(v.duration);
                out += ")";
            }
        },
        c);
    return out;
}

}  // namespace device_manager::hid::dsl
