#pragma once

// Holding the arm's place in the application while the arm moves: by a held
// key or grip trigger ("workspaceClutch", "clutchNavigation") or by the pie's
// toggle. Services that pass the version gate arm the workspace clutch;
// older ones (and "demofair" builds) set the service's legacy hold flag.
//
// A failed clear of the hold flag is retried on the undo schedule unless a
// hold is engaged again, and cleared at exit.

#include <atomic>
#include <cstdint>

#include "framework/expected.hpp"
#include "framework/runtime.hpp"
#include "features/undo.hpp"

namespace device_manager::features::position_hold {

// Owner codes of `KEY_OWNER` and `ENGAGED_BY`.
inline constexpr std::uint8_t no_owner = 0;
inline constexpr std::uint8_t workspace_clutch_owner = 1;
inline constexpr std::uint8_t clutch_navigation_owner = 2;

// The action whose trigger is pressed; set and cleared by the action dispatch.
extern std::atomic<std::uint8_t> KEY_OWNER;
// The action whose hold is engaged.
extern std::atomic<std::uint8_t> ENGAGED_BY;
// The pie toggle's clutch-route hold is on.
extern std::atomic<bool> PIE_LATCHED;

inline constexpr std::string_view hold_route = "*torvik/0/state/hold";

// Sets or clears the legacy hold flag: the held value, or the error.
framework::Task<Expected<bool>> legacy_set(bool held);

// Detached tasks of the dispatch's press and release edges.
framework::Task<void> on_pressed(bool clutch_navigation, std::uint8_t owner);
framework::Task<void> disengage(bool clutch_navigation);

// "position_hold_toggle": the hold state after the call, or the error.
framework::Task<Expected<bool>> toggle();

// The exit undo: clears a hold flag this hub set.
framework::Task<void> undo_at_exit(undo::ExitBudget budget);

// Tests: back to the state at start.
void reset_for_test();

}  // namespace device_manager::features::position_hold
