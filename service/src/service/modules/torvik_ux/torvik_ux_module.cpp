#include "service/modules/torvik_ux/torvik_ux_module.hpp"

#include "service/engine/engine.hpp"
#include "service/manager/devices_manager.hpp"

namespace {

korva::service::devices_manager& engine_devices() {
    return korva::service::engine::get_instance()->devices();
}

}  // namespace

torvik_ux_module::torvik_ux_module()
    : pairing_table(engine_devices()),
      _auto_pair(engine_devices(), pairing_table),
      _attach_tracking(pairing_table) {}

torvik_ux_module::~torvik_ux_module() = default;

// Each step sees the pairing changes of the steps before it.
void torvik_ux_module::tick() {
    _auto_pair.update();
    _attach_tracking.update();
}
