#include "service/recenter.hpp"

#include "service/json_text.hpp"

#include <cmath>

#include "service/basis.hpp"

namespace device_manager::service::recenter {

namespace {

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json xyz(const Vec& v) { return {{"x", number(v[0])}, {"y", number(v[1])}, {"z", number(v[2])}}; }

}  // namespace

Vec recenter_center(const Trs& session_mount, std::string_view basis_permutation, const Quaternion& device_rotation,
                    std::string_view device_type, std::string_view handedness) {
    const Vec nominal = device_type == "pellan" ? Vec{0.12, -0.1, 0.05}
                        : handedness == "left"  ? Vec{-0.022, -0.165, 0.2}
                                                : Vec{0.022, -0.165, 0.2};
    const Vec turned = mount_bake::rotate(device_rotation, nominal);
    return session_mount.apply(basis::apply_basis(turned, basis_permutation));
}

Vec view_center(std::string_view device_path, bool* typed) {
    const auto hash = device_path.find('#');
    if (typed) *typed = hash != std::string_view::npos;
    if (hash != std::string_view::npos && device_path.substr(0, hash) == "pellan") return {0.101, 0.046, 0.077};
    return {0.0117, 0.0755, 0.105};
}

Json recenter_body(const Vec& position, double scale) {
    return {{"transform", {{"position", xyz(position)}, {"scale", xyz({scale, scale, scale})}}}};
}

std::vector<Target> recenter_devices_of(const service_json::UnifiedDeviceList& list) {
    std::vector<Target> out;
    for (const auto& arm : list.arms) {
        if (!arm.config || !arm.config->device_type) continue;
        out.push_back({*arm.config->device_type + "#" + arm.device_id, arm.config->handedness});
    }
    return out;
}

std::vector<Target> recenter_targets(std::string_view target, const std::vector<Target>& devices) {
    if (target.find('#') != std::string_view::npos) {
        for (const auto& d : devices)
            if (d.device_path == target) return {{std::string(target), d.handedness}};
        return {{std::string(target), std::nullopt}};
    }
    if (!devices.empty()) return devices;
    return {{std::string(target), std::nullopt}};
}

std::pair<Json, std::string> workspace_write_request(const Json& transform, const std::optional<Vec>& pivot) {
    Json body = {{"transform", transform}};
    if (!pivot) return {std::move(body), ""};
    body["pivot"] = {{"position", xyz(*pivot)}};
    return {json::key_ordered(std::move(body)), "&experimental=true"};  // members in key order, as every body to the service
}

}  // namespace device_manager::service::recenter
