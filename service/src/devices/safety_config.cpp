#include "devices/safety_config.hpp"

namespace korva::devices {

safety_config_writable default_safety_config() { return safety_config_writable{}; }

}  // namespace korva::devices
