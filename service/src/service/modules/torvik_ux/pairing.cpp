#include "service/modules/torvik_ux/pairing.hpp"

#include "core/setting_binding.hpp"
#include "core/settings.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service {

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    using settings::setting_def_of;
    auto& s = pairing_settings_defaults;
    bind_setting(setting_def_of("devices/*sarn_grip/pairing/enabled"), s.enabled);
    bind_setting(setting_def_of("devices/*sarn_grip/pairing/force_attached"), s.force_attached);
    bind_setting(setting_def_of("devices/*sarn_grip/pairing/hall_threshold_sg"),
                 s.hall_threshold_sg);
    bind_setting(setting_def_of("devices/*sarn_grip/pairing/hall_threshold_wsg"),
                 s.hall_threshold_wsg);
    bind_setting(setting_def_of("devices/*sarn_grip/pairing/heartbeat_ms"), s.heartbeat_ms);
    bind_setting(setting_def_of("devices/*sarn_grip/pairing/detach_debounce_ms"),
                 s.detach_debounce_ms);
    constexpr std::pair<std::string_view, std::string_view> aliases[] = {
        {"features/sarn_grip_pairing/enabled", "devices/*sarn_grip/pairing/enabled"},
        {"features/sarn_grip_pairing/force_attached", "devices/*sarn_grip/pairing/force_attached"},
        {"features/sarn_grip_pairing/hall_threshold_sg",
         "devices/*sarn_grip/pairing/hall_threshold_sg"},
        {"features/sarn_grip_pairing/hall_threshold_wsg",
         "devices/*sarn_grip/pairing/hall_threshold_wsg"},
        {"features/sarn_grip_pairing/heartbeat_ms", "devices/*sarn_grip/pairing/heartbeat_ms"},
        {"features/sarn_grip_pairing/detach_debounce_ms",
         "devices/*sarn_grip/pairing/detach_debounce_ms"},
        {"features/calibration/hall_threshold", "devices/*sarn_grip/pairing/hall_threshold_wsg"},
    };
    for (const auto& [alias, canonical] : aliases)
        core::settings::register_setting_alias(alias, canonical, 0);
    return true;
}();

}  // namespace

pairing::pairing(const devices_manager& devices) : _devices(devices) {}

std::optional<pairing::entry> pairing::get_for_torvik(std::string_view torvik_id) const {
    std::lock_guard lock(_mutex);
    const auto it = _by_torvik.find(torvik_id);
    if (it == _by_torvik.end()) return std::nullopt;
    return it->second;
}

std::optional<pairing::entry> pairing::get_for_grip(std::string_view grip_id) const {
    std::lock_guard lock(_mutex);
    const auto g = _by_grip.find(grip_id);
    if (g == _by_grip.end()) return std::nullopt;
    const auto it = _by_torvik.find(g->second);
    if (it == _by_torvik.end()) return std::nullopt;
    return it->second;
}

namespace {

void copy_into(const pairing::entry& from, pairing::entry& out) {
    out.torvik_id.assign(from.torvik_id);
    out.grip_id.assign(from.grip_id);
    out.force_attached = from.force_attached;
    out.automatic = from.automatic;
}

}  // namespace

bool pairing::get_for_torvik(std::string_view torvik_id, entry& out) const {
    std::lock_guard lock(_mutex);
    const auto it = _by_torvik.find(torvik_id);
    if (it == _by_torvik.end()) return false;
    copy_into(it->second, out);
    return true;
}

bool pairing::get_for_grip(std::string_view grip_id, entry& out) const {
    std::lock_guard lock(_mutex);
    const auto g = _by_grip.find(grip_id);
    if (g == _by_grip.end()) return false;
    const auto it = _by_torvik.find(g->second);
    if (it == _by_torvik.end()) return false;
    copy_into(it->second, out);
    return true;
}

bool pairing::any() const {
    std::lock_guard lock(_mutex);
    return !_by_torvik.empty();
}

std::vector<pairing::entry> pairing::snapshot() const {
    std::vector<entry> out;
    snapshot(out);
    return out;
}

void pairing::snapshot(std::vector<entry>& out) const {
    std::lock_guard lock(_mutex);
    out.resize(_by_torvik.size());
    auto at = out.begin();
    for (const auto& [id, e] : _by_torvik) copy_into(e, *at++);
}

bool pairing::set(const std::string& torvik_id, const std::string& grip_id, bool force_attached) {
    if (torvik_id.empty() || grip_id.empty()) return false;
    // The manager's locks before the table's: this one stays a leaf.
    if (!_devices.contains_torvik_id(torvik_id) || !_devices.contains_grip_id(grip_id))
        return false;
    std::lock_guard lock(_mutex);
    erase_by_torvik_locked(torvik_id);
    erase_by_grip_locked(grip_id);
    store_locked({torvik_id, grip_id, force_attached, false});
    bump();
    return true;
}

bool pairing::set_if_unpaired(const std::string& torvik_id, const std::string& grip_id,
                              bool force_attached) {
    if (torvik_id.empty() || grip_id.empty()) return false;
    std::lock_guard lock(_mutex);
    if (_by_torvik.contains(torvik_id) || _by_grip.contains(grip_id)) return false;
    store_locked({torvik_id, grip_id, force_attached, true});
    bump();
    return true;
}

bool pairing::clear_for_torvik(std::string_view torvik_id) {
    std::lock_guard lock(_mutex);
    if (!erase_by_torvik_locked(torvik_id)) return false;
    bump();
    return true;
}

bool pairing::clear_for_grip(std::string_view grip_id) {
    std::lock_guard lock(_mutex);
    if (!erase_by_grip_locked(grip_id)) return false;
    bump();
    return true;
}

std::size_t pairing::clear_auto_pairs() {
    std::lock_guard lock(_mutex);
    std::size_t n = 0;
    for (auto it = _by_torvik.begin(); it != _by_torvik.end();) {
        if (it->second.automatic) {
            _by_grip.erase(it->second.grip_id);
            it = _by_torvik.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    if (n > 0) bump();
    return n;
}

void pairing::on_device_stop(std::string_view device_id) {
    std::lock_guard lock(_mutex);
    const bool as_torvik = erase_by_torvik_locked(device_id);
    const bool as_grip = erase_by_grip_locked(device_id);
    if (as_torvik || as_grip) bump();
}

void pairing::clear_all() {
    std::lock_guard lock(_mutex);
    if (_by_torvik.empty() && _by_grip.empty()) return;
    _by_torvik.clear();
    _by_grip.clear();
    bump();
}

std::vector<pairing::entry> pairing::stale_auto_entries(const std::vector<entry>& entries,
                                                        const id_set& present_torviks,
                                                        const id_set& present_grips) {
    std::vector<entry> out;
    for (const auto& e : entries)
        if (e.automatic &&
            (!present_torviks.contains(e.torvik_id) || !present_grips.contains(e.grip_id)))
            out.push_back(e);
    return out;
}

bool pairing::erase_by_torvik_locked(std::string_view torvik_id) {
    const auto it = _by_torvik.find(torvik_id);
    if (it == _by_torvik.end()) return false;
    _by_grip.erase(it->second.grip_id);
    _by_torvik.erase(it);
    return true;
}

bool pairing::erase_by_grip_locked(std::string_view grip_id) {
    const auto g = _by_grip.find(grip_id);
    if (g == _by_grip.end()) return false;
    const auto it = _by_torvik.find(g->second);
    if (it != _by_torvik.end()) _by_torvik.erase(it);
    _by_grip.erase(g);
    return true;
}

void pairing::store_locked(entry e) {
    _by_grip.insert_or_assign(e.grip_id, e.torvik_id);
    auto key = e.torvik_id;
    _by_torvik.insert_or_assign(std::move(key), std::move(e));
}

}  // namespace korva::service
