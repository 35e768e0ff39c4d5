#pragma once

// Where a session's workspace is centred on a device, and the request bodies
// that move or scale a session's workspace transform.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/ordered_json.hpp"

#include "service/service_json.hpp"
#include "service/transform_record.hpp"

namespace device_manager::service::recenter {

using mount_bake::Quaternion;
using mount_bake::Trs;
using mount_bake::Vec;
using Json = device_manager::ordered_json;

// The model's nominal view centre (m, device frame) turned by the device's own
// mount rotation, re-expressed in the session basis and carried through the
// session mount.
Vec recenter_center(const Trs& session_mount, std::string_view basis_permutation, const Quaternion& device_rotation,
                    std::string_view device_type, std::string_view handedness);
// The sculpting application's view centre of the device type before the
// first "#"; `typed` is false for a path without "#" (the arm's centre).
Vec view_center(std::string_view device_path, bool* typed = nullptr);

// {"transform": {"position": p, "scale": s on each axis}}; non-finite as null.
Json recenter_body(const Vec& position, double scale);

struct Target {
    std::string device_path;
    std::optional<std::string> handedness;
    bool operator==(const Target&) const = default;
};
// Every arm with a configured device type, in list order.
std::vector<Target> recenter_devices_of(const service_json::UnifiedDeviceList& list);
// One device ("type#id") with its listed handedness; otherwise every listed
// device, or the target alone when none is listed.
std::vector<Target> recenter_targets(std::string_view target, const std::vector<Target>& devices);

// The workspace write body and the query suffix a pivot needs.
std::pair<Json, std::string> workspace_write_request(const Json& transform, const std::optional<Vec>& pivot);

}  // namespace device_manager::service::recenter
