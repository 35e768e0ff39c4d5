#include "service/modules/torvik_ux/auto_pair.hpp"

#include "core/log.hpp"
#include "service/manager/devices_manager.hpp"

namespace korva::service {

auto_pair::auto_pair(const devices_manager& devices, pairing& table)
    : _devices(devices), _pairing(table) {}

void auto_pair::update() {
    _devices.torvik3_ids(true, _arms);
    _devices.wireless_sarn_grip_ids(true, _wireless);
    _devices.sarn_grip_ids(true, _wired);
    const auto arms = _arms.size();
    const auto grips = _wireless.size() + _wired.size();
    if (arms > 1 || grips > 1) {
        if (const auto n = _pairing.clear_auto_pairs(); n > 0)
            KORVA_INFO("[auto_pair] dropped {} auto-pair(s) - invariant broken (torviks={}, grips={})",
                       n, arms, grips);
        return;
    }
    if (arms != 1 || grips != 1) return;
    const auto& arm = _arms.front();
    const auto& grip = _wireless.empty() ? _wired.front() : _wireless.front();
    _pairing.snapshot(_entries);
    for (const auto& e : _entries) {
        if (!e.automatic || (e.torvik_id == arm && e.grip_id == grip)) continue;
        _pairing.clear_for_torvik(e.torvik_id);
        KORVA_INFO(
            "[auto_pair] evicted stale auto-pair torvik '{}' <-> grip '{}' - counterpart no "
            "longer present",
            e.torvik_id, e.grip_id);
    }
    if (_pairing.set_if_unpaired(arm, grip, false))
        KORVA_INFO("[auto_pair] auto-paired torvik '{}' with grip '{}'", arm, grip);
}

}  // namespace korva::service
