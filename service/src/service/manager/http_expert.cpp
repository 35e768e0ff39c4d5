// An arm's serial I/O log, and the deprecated switches of serial access and two features.

#include "net/server.hpp"
#include "service/manager/http_manager.hpp"

namespace korva::service {

void http_manager::register_expert_routes() {}

}  // namespace korva::service
