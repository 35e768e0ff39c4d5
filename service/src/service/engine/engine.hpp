#pragma once

namespace korva::service {

// Change callback of "communication/serial/enabled": switches the running
// engine's serial access to the setting's value. No engine exists yet, so the
// stored value waits for the next engine's detection tick.
void on_serial_enabled_toggle();

}  // namespace korva::service
