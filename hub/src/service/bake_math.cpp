#include "service/bake_math.hpp"

#include <algorithm>
#include <cmath>

namespace device_manager::service::mount_bake {

namespace {

constexpr double uniform_tolerance = 1e-6;
constexpr double scale_low = 0.1, scale_high = 10.0;
// The range test admits rounding just outside; the stored scale is clamped.
constexpr double admitted_low = 0.0999999, admitted_high = 10.00001;

Quaternion hamilton(const Quaternion& a, const Quaternion& b) noexcept {
    const auto [ax, ay, az, aw] = a;
    const auto [bx, by, bz, bw] = b;
    return {aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz};
}

Quaternion normalised(Quaternion q) noexcept {
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!(n > 0) || !std::isfinite(n)) return {0, 0, 0, 1};
    for (auto& c : q) c /= n;
    return q;
}

// Shortest round-trip form, as JSON writes it.
template <std::size_t N>
std::string numbers(const std::array<double, N>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) out += (i ? ", " : "") + device_manager::ordered_json(v[i]).dump();
    return out + "]";
}

std::string debug_mount(const BakedMount& m) {
    return "BakedMount {position: " + numbers(m.position) + ", rotation: " + numbers(m.rotation) +
           ", scale: " + numbers(m.scale) + "}";
}

device_manager::ordered_json mount_wire(const BakedMount& m) {
    device_manager::ordered_json j = device_manager::ordered_json::object();
    j["position"] = m.position;
    j["rotation"] = m.rotation;
    j["scale"] = m.scale;
    return j;
}

std::string as_json_text(std::string_view s) { return device_manager::ordered_json(s).dump(); }

}  // namespace

std::string_view refusal_name(BakeRefusal r) noexcept {
    switch (r) {
    case BakeRefusal::NonUniformScale: return "NonUniformScale";
    case BakeRefusal::ScaleOutOfRange: return "ScaleOutOfRange";
    case BakeRefusal::NavigationActive: break;
    }
    return "NavigationActive";
}

std::string_view refusal_wire(BakeRefusal r) noexcept {
    switch (r) {
    case BakeRefusal::NonUniformScale: return "non_uniform_scale";
    case BakeRefusal::ScaleOutOfRange: return "scale_out_of_range";
    case BakeRefusal::NavigationActive: break;
    }
    return "navigation_active";
}

std::variant<Folded, BakeRefusal> bake(const Trs& w, const Trs& m) {
    const double s = w.scale[0];
    for (const double c : w.scale)
        if (!std::isfinite(c)) return BakeRefusal::NonUniformScale;
    const double tolerance = std::max(std::abs(s), 1.0) * uniform_tolerance;
    if (std::abs(w.scale[1] - s) > tolerance || std::abs(w.scale[2] - s) > tolerance)
        return BakeRefusal::NonUniformScale;
    Folded out;
    for (std::size_t i = 0; i < 3; ++i) {
        const double product = s * m.scale[i];
        if (!std::isfinite(product) || product < admitted_low || product > admitted_high)
            return BakeRefusal::ScaleOutOfRange;
        out.mount.scale[i] = std::clamp(product, scale_low, scale_high);
    }
    out.mount.rotation = normalised(hamilton(w.rotation, m.rotation));
    const Vec turned = rotate(w.rotation, {s * m.translation[0], s * m.translation[1], s * m.translation[2]});
    for (std::size_t i = 0; i < 3; ++i) out.mount.translation[i] = w.translation[i] + turned[i];
    return out;
}

sessions::SessionList select_sessions(const sessions::SessionList& list, const std::optional<std::string>& profile) {
    sessions::SessionList out;
    if (profile) {
        if (*profile == sessions::default_profile || sessions::is_hub_internal_profile(*profile)) return out;
        std::copy_if(list.begin(), list.end(), std::back_inserter(out),
                     [&](const sessions::SessionPair& s) { return s.second == *profile; });
        return out;
    }
    const auto ids = sessions::navigation_target_ids(list, false);
    std::copy_if(list.begin(), list.end(), std::back_inserter(out), [&](const sessions::SessionPair& s) {
        return std::find(ids.begin(), ids.end(), s.first) != ids.end();
    });
    return out;
}

std::string_view device_id_of(std::string_view device_path) noexcept {
    const auto cut = device_path.find_last_of("#/");
    return cut == std::string_view::npos ? device_path : device_path.substr(cut + 1);
}

FilteredTargets filter_targets(std::vector<Target> targets, const std::optional<std::string>& device_path,
                               const OwnerLookup& owners) {
    FilteredTargets out;
    for (auto& t : targets) {
        if (device_path && t.device_path != *device_path) continue;
        const bool kept = !owners.known(t.session_id) || owners.owns(t.session_id, device_id_of(t.device_path));
        (kept ? out.kept : out.dropped).push_back(std::move(t));
    }
    return out;
}

std::vector<std::size_t> first_per_device(const std::vector<std::string>& keys, const std::vector<bool>& flags) {
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const bool flag = i < flags.size() && flags[i];
        const auto at = std::find_if(chosen.begin(), chosen.end(), [&](std::size_t c) { return keys[c] == keys[i]; });
        if (at == chosen.end()) chosen.push_back(i);
        else if (flag && !(*at < flags.size() && flags[*at])) *at = i;
    }
    return chosen;
}

BakedMount baked_mount(const Trs& t) noexcept { return {t.translation, t.rotation, t.scale}; }

device_manager::ordered_json to_wire(const BakeResult& result) {
    using J = device_manager::ordered_json;
    J j = J::object();
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Baked>) {
                j["status"] = "baked";
                J sessions = J::array();
                for (const auto& s : r.sessions) {
                    J one = J::object();
                    one["session_id"] = s.session_id;
                    one["profile"] = s.profile;
                    one["device_path"] = s.device_path;
                    one["mount"] = mount_wire(s.mount);
                    sessions.push_back(std::move(one));
                }
                j["sessions"] = std::move(sessions);
                j["saved"] = r.saved;
                j["save_error"] = r.save_error ? J(*r.save_error) : J(nullptr);
            } else if constexpr (std::is_same_v<T, Refused>) {
                j["status"] = "refused";
                j["reason"] = refusal_wire(r.reason);
            } else if constexpr (std::is_same_v<T, NothingToBake>) {
                j["status"] = "nothing_to_bake";
            } else {
                j["status"] = "failed";
                j["detail"] = r.detail;
                j["rolled_back"] = r.rolled_back;
                j["baked_profiles"] = r.baked_profiles;
            }
        },
        result);
    return j;
}

std::string debug_text(const BakeResult& result) {
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Baked>) {
                std::string out = "Baked {sessions: [";
                for (std::size_t i = 0; i < r.sessions.size(); ++i) {
                    const auto& s = r.sessions[i];
                    out += (i ? ", " : "");
                    out += "BakedSession {session_id: " + as_json_text(s.session_id) + ", profile: " + as_json_text(s.profile) +
                           ", device_path: " + as_json_text(s.device_path) + ", mount: " + debug_mount(s.mount) + "}";
                }
                out += "], saved: ";
                out += r.saved ? "true" : "false";
                out += ", save_error: " + (r.save_error ? as_json_text(*r.save_error) : std::string("none")) + "}";
                return out;
            } else if constexpr (std::is_same_v<T, Refused>) {
                return "Refused {reason: " + std::string(refusal_name(r.reason)) + "}";
            } else if constexpr (std::is_same_v<T, NothingToBake>) {
                return "NothingToBake";
            } else {
                std::string profiles;
                for (const auto& p : r.baked_profiles) profiles += (profiles.empty() ? "" : ", ") + as_json_text(p);
                return "Failed {detail: " + as_json_text(r.detail) + ", rolled_back: " + (r.rolled_back ? "true" : "false") +
                       ", baked_profiles: [" + profiles + "]}";
            }
        },
        result);
}

device_manager::ordered_json to_wire(const SessionMountRead& read) {
    device_manager::ordered_json j = device_manager::ordered_json::object();
    j["mount"] = mount_wire(read.mount);
    j["workspace"] = mount_wire(read.workspace);
    j["origin"] = mount_wire(read.origin);
    return j;
}

Expected<SessionMountRead> session_mount_dto(const Trs& workspace, const Trs& mount) {
    const auto folded = bake(workspace, mount);
    if (const auto* refusal = std::get_if<BakeRefusal>(&folded))
        return Expected<SessionMountRead>::failure("no effective origin: " + std::string(refusal_name(*refusal)));
    return SessionMountRead{baked_mount(mount), baked_mount(workspace), baked_mount(std::get<Folded>(folded).mount)};
}

BakeNotice bake_notice(const BakeResult& result) noexcept {
    if (const auto* b = std::get_if<Baked>(&result))
        return b->saved ? BakeNotice{"saveWorkspaceToMountSaved", "The current navigation is now this app's starting position."}
                        : BakeNotice{"saveWorkspaceToMountNotSaved",
                                     "The navigation was applied but could not be saved as defaults."};
    if (const auto* r = std::get_if<Refused>(&result)) {
        switch (r->reason) {
        case BakeRefusal::NonUniformScale:
            return {"saveWorkspaceToMountRefusedScale", "Not saved: the workspace scale is not uniform."};
        case BakeRefusal::ScaleOutOfRange:
            return {"saveWorkspaceToMountRefusedRange", "Not saved: the result would be outside the mount scale range."};
        case BakeRefusal::NavigationActive: break;
        }
        return {"saveWorkspaceToMountRefusedNavigating", "Not saved: release the clutch first."};
    }
    if (std::holds_alternative<NothingToBake>(result))
        return {"saveWorkspaceToMountNothing", "No active session to save defaults from."};
    const auto& f = std::get<Failed>(result);
    if (f.rolled_back && f.baked_profiles.empty())
        return {"saveWorkspaceToMountFailedRolledBack", "Could not save the defaults. The previous mount was restored."};
    return {"saveWorkspaceToMountFailed", "Could not save the defaults."};
}

}  // namespace device_manager::service::mount_bake
