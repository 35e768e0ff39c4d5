// A session's profile and output options, its grip options among them.

#include "net/server.hpp"
#include "service/manager/http_manager.hpp"

namespace korva::service {

void http_manager::register_session_config_routes() {}

}  // namespace korva::service
