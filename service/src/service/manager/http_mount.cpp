// Mount, mount pivot and workspace transform of a session's view of a device.

#include "net/server.hpp"
#include "service/manager/http_manager.hpp"

namespace korva::service {

void http_manager::register_mount_routes() {}

}  // namespace korva::service
