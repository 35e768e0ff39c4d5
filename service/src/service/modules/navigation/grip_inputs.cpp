#include "service/modules/navigation/grip_inputs.hpp"

#include "devices/sarn_grip.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "core/modules.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/modules/torvik_ux/torvik_ux_module.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"

namespace korva::modules::navigation {

grip_inputs::grip_inputs(std::shared_ptr<service::sessions::session> session,
                         std::string device_id, service::devices_manager* devices)
    : _session(std::move(session)), _device_id(std::move(device_id)), _devices(devices) {}

grip_inputs::~grip_inputs() { clear(); }

void grip_inputs::configure(const std::vector<navigation_input>& list) {
    inputs = list;
    sync();
}

void grip_inputs::sync() {
    paired_grip_id = resolve_paired_grip();
    apply_mask(paired_grip_id);
}

std::optional<std::size_t> grip_inputs::held_index() {
    sync();
    if (inputs.empty() || paired_grip_id.empty() || _devices == nullptr) return std::nullopt;
    const auto first_held = [&](auto&& held) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (held(inputs[i].path)) return i;
        return std::nullopt;
    };
    if (std::shared_ptr<devices::wireless_sarn_grip> wireless;
        _devices->get_by_id(paired_grip_id, wireless)) {
        const auto buttons = wireless->get_state().buttons;
        return first_held(
            [&](grip_button p) { return held_wireless(p, buttons.a, buttons.b, buttons.c); });
    }
    if (std::shared_ptr<devices::sarn_grip> wired; _devices->get_by_id(paired_grip_id, wired)) {
        const bool button = wired->get_state().button;
        return first_held([&](grip_button p) { return held_wired(p, button); });
    }
    return std::nullopt;
}

void grip_inputs::clear() {
    lift_mask();
    paired_grip_id.clear();
}

std::string grip_inputs::resolve_paired_grip() const {
    if (inputs.empty() || _devices == nullptr) return {};
    return paired_grip_of(_device_id);
}

void grip_inputs::apply_mask(const std::string& grip_id) {
    if (grip_id.empty() || _devices == nullptr) return lift_mask();
    std::uint8_t mask = 0;
    if (std::shared_ptr<devices::wireless_sarn_grip> wireless; _devices->get_by_id(grip_id, wireless))
        mask = mask_bits_wireless(inputs);
    else if (std::shared_ptr<devices::sarn_grip> wired; _devices->get_by_id(grip_id, wired))
        mask = mask_bits_wired(inputs);
    if (mask == 0) return lift_mask();
    auto entry = _session->devices.get<service::sessions::sarn_grip>(grip_id);
    if (!entry) return lift_mask();
    if (entry != _mask_target) {
        lift_mask();
        _mask_target = std::move(entry);
    }
    _mask_target->input_mask.store(mask, std::memory_order_relaxed);
}

void grip_inputs::lift_mask() noexcept {
    if (!_mask_target) return;
    _mask_target->input_mask.store(0, std::memory_order_relaxed);
    _mask_target.reset();
}

std::string paired_grip_of(const std::string& arm_id) {
    auto* const ux = core::modules::get_by_type<torvik_ux_module>();
    if (ux == nullptr) return {};
    const auto entry = ux->pairing_table.get_for_torvik(arm_id);
    return entry ? entry->grip_id : std::string();
}

bool grip_inputs::held_wireless(grip_button path, bool a, bool b, bool c) noexcept {
    switch (path) {
        case grip_button::a: return a;
        case grip_button::b: return b;
        case grip_button::c:
        case grip_button::primary: return c;
        default: return false;
    }
}

bool grip_inputs::held_wired(grip_button path, bool button) noexcept {
    return path == grip_button::primary && button;
}

std::uint8_t grip_inputs::mask_bits_wireless(const std::vector<navigation_input>& list) noexcept {
    std::uint8_t mask = 0;
    for (const auto& input : list) {
        if (!input.prevent_default) continue;
        switch (input.path) {
            case grip_button::a: mask |= k_mask_a; break;
            case grip_button::b: mask |= k_mask_b; break;
            case grip_button::c:
            case grip_button::primary: mask |= k_mask_c; break;
            default: break;
        }
    }
    return mask;
}

std::uint8_t grip_inputs::mask_bits_wired(const std::vector<navigation_input>& list) noexcept {
    for (const auto& input : list)
        if (input.prevent_default && input.path == grip_button::primary) return k_mask_wired;
    return 0;
}

}  // namespace korva::modules::navigation
