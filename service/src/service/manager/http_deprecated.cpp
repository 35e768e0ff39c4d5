// The 3.0 configuration routes, which name the arm in the body, and save configuration.

#include "net/server.hpp"
#include "service/manager/http_manager.hpp"

namespace korva::service {

void http_manager::register_deprecated_routes() {}

}  // namespace korva::service
