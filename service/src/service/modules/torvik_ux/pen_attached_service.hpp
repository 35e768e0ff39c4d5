#pragma once

#include <string_view>

#include "service/modules/torvik_ux/pairing.hpp"

namespace korva::service {

class devices_manager;

// Whether an arm's grip counts as attached to it as its pen, right now: the
// one rule every component uses. No state, callable from any thread.
namespace pen_attached {

bool is_global_force_attached();
// Forced (globally or by the pair), else the paired grip's sensor; an arm
// without a pair takes any attached grip while no pair exists anywhere.
bool is_attached(const devices_manager& devices, const pairing& pairing,
                 std::string_view torvik_id);
// The same for an arm whose pair the caller has read already.
bool is_attached(const devices_manager& devices, const pairing::entry& pair);

}  // namespace pen_attached

}  // namespace korva::service
