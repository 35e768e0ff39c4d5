#pragma once

// While any pie menu is open, the applications' forces are turned down to
// nothing: each session's force-scale gain of the first arm goes to 0 after
// its old gain is read, and comes back when the menu closes (or the
// session's setting is removed when the old gain was not known). A restore
// that did not land stays listed and is retried. `PIE_OPEN` lives with the
// pie window, which writes it.

#include <optional>
#include <string>
#include <vector>

#include "features/undo.hpp"
#include "framework/runtime.hpp"
#include "pie/gain_reply.hpp"
#include "views/views_pie.hpp"

namespace device_manager::pie::force_duck {

inline constexpr std::string_view force_scale_route = "*torvik/0/config/filters/force_scale";

struct Ducked {
    std::string session_id;
    std::optional<double> saved_gain;
    bool operator==(const Ducked&) const = default;
};

framework::Task<std::optional<double>> read_gain(std::string session_id);

framework::Task<void> duck();
// Every listed session back; what did not land is retried on the schedule
// while no menu is open.
framework::Task<void> restore();
// The exit undo: every listed session back within `budget`.
framework::Task<void> restore_on_exit(features::undo::ExitBudget budget);

std::vector<Ducked> ducked();
// Tests: nothing ducked.
void reset_for_test();

}  // namespace device_manager::pie::force_duck
