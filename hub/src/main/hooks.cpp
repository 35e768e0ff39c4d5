#include "main/hooks.hpp"

namespace device_manager::shell {

// HID manager, telemetry, clutch, pie configuration, shortcuts and triggers,
// the position freeze, demos and the crash client join here as they land.
Hooks built_hooks() { return Hooks{}; }

}  // namespace device_manager::shell
