#pragma once

#include <cstdint>

#include "core/setting_value.hpp"

namespace korva::service::sessions {

// Dropped commands within the window before the manager warns.
inline core::setting_value<std::uint32_t> s_cmd_drop_warn_threshold{300};
// Sliding window (ms) over which dropped commands are counted.
inline core::setting_value<std::uint64_t> s_cmd_drop_window_ms{1000};
// Whether a batch whose every command was dropped still schedules a tick.
inline core::setting_value<bool> s_tick_on_empty_batch{true};

}  // namespace korva::service::sessions
