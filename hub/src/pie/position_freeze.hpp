#pragma once

// While the quick actions are on screen, every session navigation addresses
// gets an engaged clutch with both scales 0, so its cursor stays where it
// was; the release deletes it again, retried while the service refuses.
// `OPEN` lives with the pie window, which writes it.

#include <cstddef>
#include <string>
#include <vector>

#include "framework/ordered_json.hpp"

#include "features/undo.hpp"
#include "framework/runtime.hpp"
#include "views/views_pie.hpp"

namespace device_manager::pie::position_freeze {

inline constexpr std::string_view navigation_route = "*torvik/0/config/navigation";

device_manager::ordered_json freeze_body();
// The service version and the experimental API (or Zuvarave unlocked).
framework::Task<bool> freeze_allowed();

framework::Task<void> freeze();
// The sessions still frozen after one pass.
framework::Task<std::size_t> release_once();
// One pass, then the retry schedule while the menu stays closed.
framework::Task<void> release();
// The exit undo: one pass within `budget`.
framework::Task<void> release_on_exit(features::undo::ExitBudget budget);

std::vector<std::string> frozen();
// Tests: nothing frozen.
void reset_for_test();

}  // namespace device_manager::pie::position_freeze
