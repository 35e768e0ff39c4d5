#pragma once

#include <functional>

#include "main/context.hpp"

namespace device_manager::entry {

inline constexpr int start_failure_status = 101;

// Runs the context builder on a thread with an 8 MiB stack and waits for it.
// When the thread cannot be made or the builder fails, writes one line to
// standard error and ends the process with status 101.
context::AppContext build_context_or_exit(const std::function<context::AppContext()>& builder);

}  // namespace device_manager::entry
