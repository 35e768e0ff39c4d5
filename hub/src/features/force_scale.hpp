#pragma once

// The arm family's force-scale gain, a device-wide service setting that
// multiplies every force sent to the arms: read, written and eased.

#include <chrono>
#include <optional>
#include <string_view>

#include "framework/runtime.hpp"
#include "framework/store.hpp"

namespace device_manager::features::force_scale {

inline constexpr std::string_view gain_route = "settings/devices/*torvik/filters/force_scale/gain";
inline constexpr std::chrono::milliseconds ramp_step_pause{80};

// True when the service took the write (2xx); failures are logged here.
framework::Task<bool> set_force_scale(double gain);
// The same with the failure's text, each request bounded by `timeout`.
framework::Task<framework::Done> write_force_scale(double gain, std::optional<std::chrono::milliseconds> timeout);
// 1.0 whenever the gain cannot be had.
framework::Task<double> read_force_scale();
// Four writes at 25, 50, 75 and 100 % of the way, 80 ms after each; true
// when the last one, exactly `to`, landed.
framework::Task<bool> ramp_force_scale(double from, double to);

// A wait on the navigation features' clock (the one tests replace).
framework::Task<void> pause(std::chrono::milliseconds d);

}  // namespace device_manager::features::force_scale
