#include "service/manager/devices_manager.hpp"

#include "core/setting_binding.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service::settings {

namespace {

const bool s_registered = [] {
    core::bind_setting(setting_def_of("devices/detection/block_looping_ports"),
                       block_device_ready_on_loop_detection);
    return true;
}();

}  // namespace

}  // namespace korva::service::settings
