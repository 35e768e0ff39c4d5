#pragma once

// The last frame's state for the HID debug window: published by the frame
// loop every frame, read by the page's command, fresh for 250 ms.

#include <memory>
#include <optional>

#include "hid/manager/clock.hpp"
#include "views/views_hid_debug.hpp"

namespace device_manager::hid::manager {

using views::views_hid_debug::HidDebugSnapshot;

// Swaps `snapshot` into the cell: the caller gets the previous one back, to
// fill again without allocating. The instant is read from `clock`, which
// the cell keeps to judge freshness.
void publish_hid_debug_state(HidDebugSnapshot& snapshot, std::shared_ptr<const SteadyClock> clock);
// A copy while at most 250 whole milliseconds old, else none.
std::optional<HidDebugSnapshot> get_hid_debug_state();
void clear_hid_debug_state();

}  // namespace device_manager::hid::manager
