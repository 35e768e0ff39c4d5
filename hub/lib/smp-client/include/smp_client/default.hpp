#pragma once

// The default group's operation: restart the device. (`default` is a C++
// keyword, so the group's namespace spells it out.)

#include "smp_client/error.hpp"
#include "smp_client/transfer.hpp"

namespace smp_client::default_group {

Result<> reset(Transport& transport);

}  // namespace smp_client::default_group
