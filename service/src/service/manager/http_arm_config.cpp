// Handedness, torque scaling, gravity compensation and home return of an arm.

#include "net/server.hpp"
#include "service/manager/http_manager.hpp"

namespace korva::service {

void http_manager::register_arm_config_routes() {}

}  // namespace korva::service
