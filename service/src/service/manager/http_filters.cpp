// Damping, force gate and force scale of an arm.

#include "net/server.hpp"
#include "service/manager/http_manager.hpp"

namespace korva::service {

void http_manager::register_filter_routes() {}

}  // namespace korva::service
