#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "core/settings.hpp"

namespace korva::service::settings {

namespace flag {
inline constexpr std::uint16_t none = 0;
inline constexpr std::uint16_t hidden = core::setting_flag::hidden;
inline constexpr std::uint16_t deprecated = core::setting_flag::deprecated;
inline constexpr std::uint16_t advanced = core::setting_flag::advanced;
inline constexpr std::uint16_t preview = core::setting_flag::preview;
inline constexpr std::uint16_t experimental = core::setting_flag::experimental;
inline constexpr std::uint16_t boot = core::setting_flag::boot;
}  // namespace flag

// The service's catalogue. Each row is registered by the component that reads
// its value; the alias rows only document their aliases. Constant, so every
// translation unit may use it during static initialisation.
inline constexpr core::setting_def setting_defs[] = {
    // 0
    {"communication/serial/enabled", "Enable or disable serial device communication", flag::none},
    {"communication/bind_address", "IP address the HTTP and WebSocket servers bind to (boot)",
     flag::boot | flag::advanced},
    {"communication/http/port", "HTTP REST API port (boot)", flag::boot},
    {"communication/bind_all_interfaces", "Bind servers to 0.0.0.0 instead of localhost (boot)",
     flag::boot | flag::advanced},
    {"communication/websocket/legacy_port", "Legacy v3.0 WebSocket port (boot)",
     flag::boot | flag::advanced},
    {"communication/websocket/port", "Main v3.1 WebSocket port (boot)", flag::boot},
    {"communication/events/port", "Event stream WebSocket port (boot)", flag::boot},
    {"devices/*torvik/filters/force_scale/gain",
     "Global force output multiplier applied to all devices (0.0-2.0)", flag::none, 0, 2},
    {"devices/*torvik/filters/force_gate/gain",
     "Default force gate gain for new sessions (0.0-1.0)", flag::none, 0, 1},
    {"devices/detection/scan_period_ms",
     "Interval between serial port scans, in milliseconds (boot)", flag::boot | flag::advanced, 100,
     10000},
    // 10
    {"devices/detection/block_looping_ports",
     "Block device readiness when a looping port is detected", flag::advanced},
    {"devices/detection/excluded_ports", "List of serial port paths to skip during detection",
     flag::advanced},
    {"devices/detection/max_retries", "Maximum handshake retry attempts per port (1-10)",
     flag::advanced, 1, 10},
    {"devices/detection/handshake_timeout_s", "Handshake timeout per port, in seconds (1-15)",
     flag::advanced, 1, 15},
    {"devices/detection/additional_ports", "Extra serial port paths to scan unconditionally",
     flag::advanced},
    {"devices/detection/extra_ports", "Extra serial port paths to scan unconditionally",
     flag::deprecated},
    {"session/min_simulation_rate_hz",
     "Minimum acceptable device simulation rate in Hz before warning", flag::advanced, 20, 500},
    {"devices/*torvik/control_timeout_ms",
     "Timeout before releasing device control lock, in ms (50-10000)", flag::advanced, 50, 10000,
     10},
    {"devices/presets", "Default device configuration presets per device type", flag::advanced},
    {"rate/websocket/zoh_window_ms",
     "Zero-order hold window: suppress probes within this window (ms)", flag::advanced},
    // 20
    {"rate/websocket/drop_warning_threshold",
     "Number of dropped commands within the window before warning", flag::advanced},
    {"rate/websocket/drop_warning_window_ms",
     "Sliding window size for counting dropped commands, in ms", flag::advanced},
    {"rate/websocket/tick_on_empty_batch",
     "Schedule a main_loop tick even when an entire WS batch was dropped", flag::advanced},
    {"rate/dispatch/ceiling_hz",
     "Max main_loop dispatch rate (Hz). schedule_tick() throttles above this. Boot-only (sets "
     "histogram bounds).",
     flag::boot | flag::experimental, 1000, 100000},
    {"rate/dispatch/lower_bound_hz",
     "Lower-bound ticker rate (Hz). main_loop re-arms at least this often without WS traffic. "
     "Boot-only.",
     flag::boot | flag::experimental, 30, 1000},
    {"rate/dispatch/in_flight_cap",
     "Max pending tick dispatches before back-pressure drops further wakeups. Drops are lossless "
     "(buffer coalesces).",
     flag::experimental, 1, 1000},
    {"rate/dispatch/adaptive/enabled",
     "Enable the adaptive dispatch-rate cap (AIMD halve/recover). When off, dispatch is pinned at "
     "`ceiling_hz`; the lossless in-flight drop stays active.",
     flag::experimental},
    {"rate/dispatch/adaptive/report_period_ms",
     "Period (ms) between back-pressure summary log + sim_cmd_dropped_event emissions.",
     flag::experimental, 1000, 60000},
    {"rate/dispatch/adaptive/floor_hz",
     "Floor for the adaptive dispatch cap. Halving stops here. 1 kHz is the haptic-loop minimum.",
     flag::experimental, 60, 100000},
    {"rate/dispatch/adaptive/burst_threshold",
     "Drops within a `burst_reset_ms` burst that trigger a dispatch-rate halving.",
     flag::experimental, 1, 10000},
    // 30
    {"rate/dispatch/adaptive/burst_reset_ms",
     "Quiet period (ms) with no drops after which the burst counter resets.", flag::experimental,
     50, 60000},
    {"rate/dispatch/adaptive/recovery_ms",
     "Quiet period (ms) with no drops after which the dispatch cap climbs one `recovery_step_hz` "
     "toward the recovery target.",
     flag::experimental, 100, 60000},
    {"rate/dispatch/adaptive/recovery_step_hz",
     "Additive step (Hz) the dispatch cap climbs per quiet `recovery_ms`. AIMD: additive "
     "increase, multiplicative (halving) decrease.",
     flag::experimental, 100, 32000},
    {"rate/dispatch/adaptive/backoff_pct",
     "Recovery ceiling as a percent of the last congested rate. Caps the additive climb just "
     "below the known-bad rate to stop hunting. 100 = no backoff.",
     flag::experimental, 50, 100},
    {"misc/advanced_settings",
     "Include `advanced`-flagged settings in GET /settings responses (default false). "
     "Per-request override: `?advanced=true`.",
     flag::none},
    {"devices/*sarn_grip/extension/send_rate_hz",
     "Rate (Hz) for buffered extension_data drain. Over-sends drop older; under-sends repeat the "
     "last value.",
     flag::hidden | flag::advanced, 1, 500},
    {"devices/*sarn_grip/extension/repeat_timeout_ms",
     "How long (ms) to replay last extension_data after the client stops sending. 0 disables "
     "repeat (one-shot only).",
     flag::hidden, 0, 10000},
    {"misc/deprecated_settings",
     "Include `deprecated`-flagged settings in GET /settings responses (default false). "
     "Per-request override: `?deprecated=true`.",
     flag::advanced},
    {"misc/hidden_settings",
     "Include `hidden`-flagged settings in GET /settings responses (default false). No "
     "query-param override — set via POST; this key is itself hidden.",
     flag::hidden},
    {"session/serialization/preview/enabled",
     "Preview opt-in (default false): seeds new sessions' master switch and reveals `preview` "
     "settings in GET /settings (`?preview=true`). Internal use only.",
     flag::hidden},
    // 40
    {"session/serialization/experimental/enabled",
     "Experimental opt-in (default false): seeds new sessions' master switch and reveals "
     "`experimental` settings in GET /settings (`?experimental=true`). Unstable.",
     flag::hidden},
    {"session/serialization/transform/default_values",
     "Default for new sessions: include transform components at their identity value in "
     "serialized output",
     flag::none},
    {"session/serialization/transform/all_components",
     "Default for new sessions: always emit position, rotation, and scale in transform outputs, "
     "incl. rotation-only grip frames",
     flag::advanced},
    {"session/serialization/transform/nested_shape",
     "Default for new sessions: nested `config.mount` / `state.workspace` transform output "
     "containers (#280 reshape). Stage-gated.",
     flag::preview},
    {"session/serialization/euler/output",
     "Default for new sessions: emit `euler` sub-field on v3.1 orientation blobs. Stage-gated.",
     flag::preview},
    {"session/serialization/euler/degrees",
     "Default for new sessions: use degrees (true) vs radians (false) for `euler` in/out. "
     "Stage-gated.",
     flag::preview},
    {"session/serialization/euler/order",
     "Default for new sessions: Tait-Bryan order for euler — XYZ/XZY/YXZ/YZX/ZXY/ZYX, default "
     "ZXY. Stage-gated.",
     flag::preview},
    {"session/serialization/sarn_grip/explicit_custom",
     "Default for new sessions: route custom grips into `custom_sarn_grip` array. Stage-gated.",
     flag::experimental},
    {"session/serialization/sarn_grip/extended_data/raw_data",
     "Default for new sessions: emit raw `extension_data` bytes for custom subtypes. Stage-gated.",
     flag::experimental},
    {"session/serialization/sarn_grip/extended_data/custom_fields",
     "Default for new sessions: emit translated fields (tamo buttons/trigger/wheel) in custom grip "
     "state. Stage-gated.",
     flag::experimental},
    // 50
    {"session/serialization/sarn_grip/legacy_mode",
     "Default for new sessions: preserve pre-3.5 sarn grip wire shape true. Stage-gated.",
     flag::experimental},
    {"session/serialization/mount/scope",
     "Default for new sessions: which mount layer config.mount reports - session or device. "
     "Stage-gated.",
     flag::preview},
    {"session/freeform/drop_threshold",
     "Probe-drop events to accumulate before evaluating the Zuvarave DLL behavioral signature",
     flag::hidden, 1, 1000},
    {"session/freeform/min_drop_rate_hz",
     "Minimum drop-event rate (Hz) for the behavioral Zuvarave DLL signature to match",
     flag::hidden, 100, 1000},
    {"session/freeform/max_drop_rate_hz",
     "Maximum drop-event rate (Hz) for the behavioral Zuvarave DLL signature to match",
     flag::hidden, 100, 1000},
    {"session/freeform/arm_timeout_ms",
     "Reset the behavioral counter if drops have not reached threshold within this window (ms)",
     flag::hidden, 100, 60000},
    {"serialization/explicit_fields",
     "Deprecated alias of `session/serialization/transform/default_values`.", flag::deprecated},
    {"serialization/force_complete_transforms",
     "Deprecated alias of `session/serialization/transform/all_components`.", flag::deprecated},
    {"serialization/preview/enabled",
     "Deprecated alias of `session/serialization/preview/enabled`.", flag::deprecated},
    {"session/serialization/explicit_fields",
     "Deprecated alias of `session/serialization/transform/default_values` (#280 rename).",
     flag::deprecated},
    // 60
    {"session/serialization/force_complete_transforms",
     "Deprecated alias of `session/serialization/transform/all_components` (#280 rename).",
     flag::deprecated},
    {"session/commands/zoh_window_ms", "Deprecated alias of `rate/websocket/zoh_window_ms`.",
     flag::deprecated},
    {"session/commands/drop_warning_threshold",
     "Deprecated alias of `rate/websocket/drop_warning_threshold`.", flag::deprecated},
    {"session/commands/drop_warning_window_ms",
     "Deprecated alias of `rate/websocket/drop_warning_window_ms`.", flag::deprecated},
    {"devices/*torvik/filters/force_scale/session_default",
     "Default per-session force output multiplier seeded into new sessions (0.0-2.0)",
     flag::preview, 0, 2},
    {"devices/*torvik/filters/force_scale/handback_timeout_ms",
     "Drive-lock reacquire window after a force_scale=0 voluntary release, in ms (10-2000)",
     flag::preview, 10, 2000},
    {"session/commands/tick_on_empty_batch",
     "Deprecated alias of `rate/websocket/tick_on_empty_batch`.", flag::deprecated},
    {"communication/allowed_origins",
     "Web origins besides loopback and the hub allowed to change state or open WebSockets "
     "(exact, e.g. \"https://example.org\")",
     flag::advanced},
    // synth
    {"features/synth/oscillator1/shape", "Default waveform shape for oscillator 1", flag::hidden, 0,
     1},
    {"features/synth/oscillator1/amplitude", "Default amplitude for oscillator 1", flag::hidden, 0,
     10},
    {"features/synth/oscillator1/frequency", "Default frequency for oscillator 1 (Hz)",
     flag::hidden, 5, 20000},
    {"features/synth/oscillator2/shape", "Default waveform shape for oscillator 2", flag::hidden, 0,
     1},
    {"features/synth/oscillator2/amplitude", "Default amplitude for oscillator 2", flag::hidden, 0,
     10},
    {"features/synth/oscillator2/frequency", "Default frequency for oscillator 2 (Hz)",
     flag::hidden, 5, 20000},
    // SDF haptic effects module.
    {"features/sdf/enabled", "Enable or disable the SDF haptic effects module"},
    {"features/sdf/state_output", "Include SDF state in device output payloads by default"},
    {"features/sdf/events/created", "Emit an event when a new SDF effect is created",
     flag::advanced},
    {"features/sdf/events/deleted", "Emit an event when an SDF effect is deleted",
     flag::advanced},
    {"features/sdf/events/updated", "Emit an event when an SDF effect is updated",
     flag::advanced},
    {"features/sdf/probe_on_zero_force/enabled",
     "Auto-probe SDF fields when applied force is near zero", flag::advanced},
    // Arm UX: grip pairing, attach tracking, inkwell calibration.
    {"devices/*sarn_grip/pairing/enabled", "Enable sarn-grip pairing / attach-detach tracking",
     flag::none},
    {"devices/*sarn_grip/pairing/force_attached",
     "Permanently force every Torvik3 attached state to true, bypassing hall-effect sensors and "
     "pair overrides",
     flag::advanced},
    {"devices/*sarn_grip/pairing/hall_threshold_sg",
     "Hall level at which a wired VaveRode is considered attached", flag::advanced, 1, 32},
    {"devices/*sarn_grip/pairing/hall_threshold_wsg",
     "Hall level at which a WirelessVaveRode is considered attached", flag::advanced, 1, 32},
    {"devices/*sarn_grip/pairing/heartbeat_ms", "Interval between forced re-notifications (ms)",
     flag::advanced, 100, 10000},
    {"devices/*sarn_grip/pairing/detach_debounce_ms",
     "Debounce window before committing a detach (ms)", flag::advanced, 0, 1000},
    {"devices/*torvik/inkwell/dock_heading_deg",
     "Heading (deg) the docked stylus is set to on Pellan inkwell calibration; 180 for the "
     "standard mount",
     flag::advanced, -180, 180},
    // Arm UX: speed limiter, grip hook, idle animation.
    {"features/safe_trajectory/enabled", "Enable safe trajectory speed limiter", flag::none},
    {"features/safe_trajectory/max_vel",
     "Maximum allowed end-effector velocity, in m/s (0.01-2.0)", flag::none, 0.01, 2.0},
    {"features/grip_hook/enabled", "Enable grip-hook auto-lock when grip is held upright",
     flag::none},
    {"features/grip_hook/use_hall", "Use hall sensor threshold for grip detection",
     flag::advanced},
    {"features/grip_hook/hall", "Hall sensor value threshold to trigger grip lock (1-32)",
     flag::advanced, 1, 32},
    {"features/grip_hook/hold_duration", "Orientation debounce before unlock, in ms (10-1000)",
     flag::advanced, 10, 1000},
    {"features/grip_hook/movement_velocity",
     "End-effector velocity (m/s) that immediately unlocks the hold (0.01-0.5)", flag::advanced,
     0.01, 0.5},
    // navigation
    {"features/navigation/bubble/enabled",
     "Bubble navigation kill switch (on by default; mirrors features/navigation/clutch/enabled)",
     flag::advanced},
    {"features/navigation/bubble/center/position", "Default bubble center position (vec3)",
     flag::none},
    {"features/navigation/bubble/center/relative",
     "When false, `center.position` is in application space and is converted to mount space at "
     "the boundary; when true, it is used as-is (local)",
     flag::advanced},
    {"features/navigation/bubble/center/follow",
     "When false, the center stays at `position`; when true, it tracks the cursor", flag::advanced},
    {"features/navigation/bubble/center/speed",
     "Drift speed toward the cursor (m/s) when `follow = true`; 0 snaps to the cursor each tick",
     flag::advanced},
    {"features/navigation/bubble/velocity_zone_width",
     "Width of the velocity zone outside the bubble surface (m)", flag::none},
    {"features/navigation/bubble/max_velocity",
     "Maximum navigation velocity in the velocity zone (m/s)", flag::none},
    {"features/navigation/bubble/reset_velocity_on_entry",
     "Reset velocity to zero when entering the bubble", flag::advanced},
    {"features/navigation/bubble/bump_width",
     "Width of the tactile bump at the bubble surface (m)", flag::advanced},
    {"features/navigation/bubble/bump_stiffness",
     "Stiffness of the tactile bump at the bubble surface (N/m)", flag::advanced},
    {"features/navigation/bubble/spring_inner", "Spring coefficient at bubble center (N/m)",
     flag::advanced},
    {"features/navigation/bubble/spring_surface", "Spring coefficient at bubble surface (N/m)",
     flag::advanced},
    {"features/navigation/bubble/spring_outer", "Spring coefficient at outer boundary (N/m)",
     flag::advanced},
    {"features/navigation/bubble/wall_stiffness",
     "Stiffness of the hard wall at outer boundary (N/m)", flag::advanced},
    {"features/navigation/bubble/damping_inner", "Damping coefficient at bubble center (Ns/m)",
     flag::advanced},
    {"features/navigation/bubble/damping_surface", "Damping coefficient at bubble surface (Ns/m)",
     flag::advanced},
    {"features/navigation/bubble/damping_outer", "Damping coefficient at outer boundary (Ns/m)",
     flag::advanced},
    {"features/navigation/bubble/rotation_enabled",
     "Apply the workspace rotation to navigation direction", flag::advanced},
    {"features/navigation/bubble/scale_enabled",
     "Apply the workspace scale to navigation direction and velocity", flag::advanced},
    {"features/navigation/bubble/collision_detection/enabled",
     "Block velocity into external forces when a collision is detected", flag::advanced},
    {"features/navigation/bubble/collision_detection/force_threshold",
     "External-force magnitude (N) above which a collision is detected", flag::advanced},
    {"features/navigation/bubble/collision_detection/inflate_ratio",
     "Max inflation of the outer boundary while colliding (multiplier of velocity_zone_width)",
     flag::advanced},
    {"features/navigation/bubble/collision_detection/exit_ratio",
     "Hysteresis ratio: exit collision when |ext_force| drops below ratio * force_threshold",
     flag::advanced, 0.001, 1.0, 0},
    {"features/navigation/bubble/avatar_boundary_enabled",
     "Clamp the workspace transform against the avatar boundary SDF (FIXME 3.6: reshape as "
     "top-level `bounds`)",
     flag::hidden},
    {"features/navigation/bubble/avatar_boundary_hysteresis",
     "Hysteresis band (m) around the avatar boundary (FIXME 3.6: reshape as top-level `bounds`)",
     flag::hidden},
    {"features/navigation/bubble/workspace_bounded",
     "Keep the bubble center inside the device workspace (FIXME 3.6: unstable)", flag::hidden},
    {"features/navigation/bubble/workspace_transition_speed",
     "Rate at which the center moves into the workspace on init (units/s)", flag::hidden},
    {"features/navigation/clutch/enabled",
     "Clutch navigation kill switch (on by default; the experimental stage opt-in gates the wire)",
     flag::experimental},
    {"features/navigation/clutch/motion_scale",
     "Default motion multiplier while engaged: 1 = normal, 0.5 = half speed, 0 = frozen",
     flag::experimental, 0, 10, 0},
    {"features/navigation/clutch/force_scale",
     "Default session force gain while engaged: 1 = unchanged, 0 = muted while repositioning",
     flag::experimental, 0, 10, 0},
    {"features/navigation/clutch/max_motion_scale",
     "Maximum allowed clutch motion_scale; raise above 1 to allow amplified motion while engaged",
     flag::experimental, 1, 10, 0},
    {"features/navigation/clutch/max_force_scale",
     "Maximum allowed clutch force_scale; raise above 1 to allow amplified forces while engaged",
     flag::experimental, 1, 10, 0},
};

inline constexpr std::size_t setting_def_count = std::size(setting_defs);
static_assert(setting_def_count == 126);

// The row of `key`; a key missing from the catalogue does not compile.
consteval const core::setting_def& setting_def_of(std::string_view key) {
    for (const auto& row : setting_defs)
        if (row.key == key) return row;
    throw std::logic_error("no catalogue row for this key");
}

}  // namespace korva::service::settings
