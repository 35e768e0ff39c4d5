// The arm's safety configuration and its motor driver.

#include "net/server.hpp"
#include "service/manager/http_manager.hpp"

namespace korva::service {

void http_manager::register_safety_routes() {}

}  // namespace korva::service
