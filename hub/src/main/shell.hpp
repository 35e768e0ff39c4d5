#pragma once

namespace device_manager {

// The hub program: context, single instance, log, application, windows.
int run_hub(int argc, char** argv);

}  // namespace device_manager
