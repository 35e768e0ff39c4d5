#pragma once

// Which runtime, if any, runs the calling thread: code that starts tasks of
// its own only when it is itself built inside the runtime.

namespace device_manager::framework {

class Runtime;

// The runtime whose worker runs the calling thread; none elsewhere.
Runtime* current_runtime() noexcept;

}  // namespace device_manager::framework
