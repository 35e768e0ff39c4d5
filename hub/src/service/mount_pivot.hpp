#pragma once

// The mount pivot of one device in one live session: a point the service
// keeps with the session's device mount. The request that sets or clears it,
// and the web UI's command that sends it.

#include <optional>
#include <string>
#include <string_view>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/runtime.hpp"
#include "service/point_arg.hpp"

namespace device_manager::service::mount_pivot {

using Json = device_manager::ordered_json;
using framework::Done;
template <class T>
using Task = framework::Task<T>;

inline constexpr std::string_view log_target = "device_manager::service::mount_pivot";
inline constexpr std::string_view minimum_version = "3.5.8";

struct Request {
    std::string method;
    std::optional<Json> body;  // none: no body at all
};
// POST {"position": {x, y, z}} (non-finite as null) for a point, else a bare DELETE.
Request mount_pivot_request(const std::optional<PointArg>& pivot);

// Sets (a point) or clears (none) the pivot after the version gate and the
// session's experimental opt-in; a failed request drops the opt-in again.
Task<Done> set_session_mount_pivot(std::string device_path, std::string session_id, std::optional<PointArg> position);

}  // namespace device_manager::service::mount_pivot
