#include "triggers/grip_frame.hpp"

#include "service/json_record.hpp"

namespace device_manager::triggers {

bool ButtonState::get(std::string_view name) const noexcept {
    if (name.size() != 1) return false;
    switch (name[0]) {
    case 'a':
    case 'A': return a;
    case 'b':
    case 'B': return b;
    case 'c':
    case 'C': return c;
    default: return false;
    }
}

namespace {

using json::Kind;
using json::TokSrc;

// The last member of that name, as a parsed value would keep it.
std::optional<TokSrc> member(const TokSrc& object, std::string_view key) {
    if (object.kind() != Kind::Object) return std::nullopt;
    std::optional<TokSrc> at;
    object.members([&](std::string_view k, const TokSrc& v) {
        if (k == key) at = v;
        return true;
    });
    return at;
}

bool held(const std::optional<TokSrc>& buttons, std::string_view key) {
    if (!buttons) return false;
    const auto v = member(*buttons, key);
    return v && v->kind() == Kind::Bool && v->boolean();
}

void read_grips(const TokSrc& root, std::string_view list, std::vector<GripReading>& out) {
    const auto grips = member(root, list);
    if (!grips || grips->kind() != Kind::Array) return;
    grips->elements([&](const TokSrc& grip) {
        const auto id = member(grip, "device_id");
        if (!id || id->kind() != Kind::String || id->str().empty()) return true;
        std::optional<TokSrc> buttons;
        if (const auto state = member(grip, "state")) buttons = member(*state, "buttons");
        out.push_back({std::string(id->str()), {held(buttons, "a"), held(buttons, "b"), held(buttons, "c")}});
        return true;
    });
}

}  // namespace

std::optional<std::vector<GripReading>> parse_frame(std::string_view snapshot) {
    thread_local json::TokenDoc doc;
    if (!doc.parse(snapshot)) return std::nullopt;
    const TokSrc root{&doc, 0};
    std::vector<GripReading> readings;
    read_grips(root, "wireless_sarn_grip", readings);
    read_grips(root, "custom_sarn_grip", readings);
    return readings;
}

}  // namespace device_manager::triggers
