// The whole settings catalogue against the live registry, as the library
// registers it at load.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/property_constraints.hpp"
#include "core/settings.hpp"
#include "support/log_capture.hpp"
#include "support/test_settings.hpp"

namespace {

using korva::core::property_range;
using korva::core::property_type_hint_name;
using korva::core::settings;

constexpr std::uint8_t H = 0x01, D = 0x02, A = 0x04, P = 0x08, X = 0x10;

struct range {
    double min = 0, max = 0, step = 0;  // max > min: a range
};

struct catalogue_row {
    std::string_view key;
    std::string_view hint;
    std::string_view default_json;
    std::uint8_t flags;
    bool boot;
    range limits;
    std::string_view description;
};

constexpr range none{};
// The built-in presets: twelve mounted arm slots (+-90 degrees about Z for the
// LED-front ones), a basis only on pellan_zup, three empty grip slots.
constexpr std::string_view PRESETS_JSON =
    R"({"torvik_default":{"mount_transform":{"position":{"x":0,"y":0,"z":0},"rotation":{"x":0,"y":0,"z":0,"w":1},"scale":{"x":1,"y":1,"z":1}}})"
    R"(,"torvik_arm_front_left":{"mount_transform":{"position":{"x":0,"y":0,"z":0},"rotation":{"x":0,"y":0,"z":0,"w":1},"scale":{"x":1,"y":1,"z":1}}})"
    R"(,"torvik_arm_front_right":{"mount_transform":{"position":{"x":0,"y":0,"z":0},"rotation":{"x":0,"y":0,"z":0,"w":1},"scale":{"x":1,"y":1,"z":1}}})"
    R"(,"torvik_arm_front_centered_left":{"mount_transform":{"position":{"x":0.022,"y":0.165,"z":-0.2},"rotation":{"x":0,"y":0,"z":0,"w":1},"scale":{"x":1,"y":1,"z":1}}})"
    R"(,"torvik_arm_front_centered_right":{"mount_transform":{"position":{"x":-0.022,"y":0.165,"z":-0.2},"rotation":{"x":0,"y":0,"z":0,"w":1},"scale":{"x":1,"y":1,"z":1}}})"
    R"(,"torvik_led_front_left":{"mount_transform":{"position":{"x":0,"y":0,"z":0},"rotation":{"x":0,"y":0,"z":0.7071068,"w":0.7071068},"scale":{"x":1,"y":1,"z":1}}})"
    R"(,"torvik_led_front_right":{"mount_transform":{"position":{"x":0,"y":0,"z":0},"rotation":{"x":0,"y":0,"z":-0.7071068,"w":0.7071068},"scale":{"x":1,"y":1,"z":1}}})"
    R"(,"torvik_led_front_centered_left":{"mount_transform":{"position":{"x":-0.165,"y":0.022,"z":-0.2},"rotation":{"x":0,"y":0,"z":0.7071068,"w":0.7071068},"scale":{"x":1,"y":1,"z":1}}})"
    R"(,"torvik_led_front_centered_right":{"mount_transform":{"position":{"x":0.165,"y":0.022,"z":-0.2},"rotation":{"x":0,"y":0,"z":-0.7071068,"w":0.7071068},"scale":{"x":1,"y":1,"z":1}}})"
    R"(,"pellan_default":{"mount_transform":{"position":{"x":0,"y":0,"z":0},"rotation":{"x":0,"y":0,"z":0,"w":1},"scale":{"x":1,"y":1,"z":1}}})"
    R"(,"pellan_centered":{"mount_transform":{"position":{"x":-0.12,"y":0.1,"z":-0.05},"rotation":{"x":0,"y":0,"z":0,"w":1},"scale":{"x":1,"y":1,"z":1}}})"
    R"(,"pellan_zup":{"mount_transform":{"position":{"x":-0.2,"y":0,"z":-0.03},"rotation":{"x":0,"y":0,"z":0,"w":1},"scale":{"x":1.5,"y":1.5,"z":1.5}},"basis":{"permutation":"XZ-Y"}})"
    R"(,"sarn_grip_default":{})"
    R"(,"wireless_sarn_grip_default":{})"
    R"(,"custom_sarn_grip_default":{}})";

// clang-format off
const catalogue_row k_catalogue[] = {
    // Communication, dispatch rate and listing switches.
    {"communication/serial/enabled", "BOOL", "true", 0, false, none, "Enable or disable serial device communication"},
    {"communication/bind_address", "STRING", "\"127.0.0.1\"", A, true, none, "IP address the HTTP and WebSocket servers bind to (boot)"},
    {"communication/http/port", "INT", "10000", 0, true, none, "HTTP REST API port (boot)"},
    {"communication/bind_all_interfaces", "BOOL", "false", A, true, none, "Bind servers to 0.0.0.0 instead of localhost (boot)"},
    {"communication/websocket/legacy_port", "INT", "10000", A, true, none, "Legacy v3.0 WebSocket port (boot)"},
    {"communication/websocket/port", "INT", "10001", 0, true, none, "Main v3.1 WebSocket port (boot)"},
    {"communication/events/port", "INT", "10020", 0, true, none, "Event stream WebSocket port (boot)"},
    {"communication/allowed_origins", "ARR_STRING", "[]", A, false, none, "Web origins besides loopback and the hub allowed to change state or open WebSockets (exact, e.g. \"https://example.org\")"},
    {"rate/websocket/zoh_window_ms", "INT", "20", A, false, none, "Zero-order hold window: suppress probes within this window (ms)"},
    {"rate/websocket/drop_warning_threshold", "INT", "300", A, false, none, "Number of dropped commands within the window before warning"},
    {"rate/websocket/drop_warning_window_ms", "INT", "1000", A, false, none, "Sliding window size for counting dropped commands, in ms"},
    {"rate/websocket/tick_on_empty_batch", "BOOL", "true", A, false, none, "Schedule a main_loop tick even when an entire WS batch was dropped"},
    {"rate/dispatch/ceiling_hz", "INT", "32000", X, true, {1000, 100000}, "Max main_loop dispatch rate (Hz). schedule_tick() throttles above this. Boot-only (sets histogram bounds)."},
    {"rate/dispatch/lower_bound_hz", "INT", "60", X, true, {30, 1000}, "Lower-bound ticker rate (Hz). main_loop re-arms at least this often without WS traffic. Boot-only."},
    {"rate/dispatch/in_flight_cap", "GENERIC", "30", X, false, {1, 1000}, "Max pending tick dispatches before back-pressure drops further wakeups. Drops are lossless (buffer coalesces)."},
    {"rate/dispatch/adaptive/enabled", "BOOL", "false", X, false, none, "Enable the adaptive dispatch-rate cap (AIMD halve/recover). When off, dispatch is pinned at `ceiling_hz`; the lossless in-flight drop stays active."},
    {"rate/dispatch/adaptive/report_period_ms", "INT", "10000", X, false, {1000, 60000}, "Period (ms) between back-pressure summary log + sim_cmd_dropped_event emissions."},
    {"rate/dispatch/adaptive/floor_hz", "INT", "1000", X, false, {60, 100000}, "Floor for the adaptive dispatch cap. Halving stops here. 1 kHz is the haptic-loop minimum."},
    {"rate/dispatch/adaptive/burst_threshold", "INT", "200", X, false, {1, 10000}, "Drops within a `burst_reset_ms` burst that trigger a dispatch-rate halving."},
    {"rate/dispatch/adaptive/burst_reset_ms", "INT", "500", X, false, {50, 60000}, "Quiet period (ms) with no drops after which the burst counter resets."},
    {"rate/dispatch/adaptive/recovery_ms", "INT", "500", X, false, {100, 60000}, "Quiet period (ms) with no drops after which the dispatch cap climbs one `recovery_step_hz` toward the recovery target."},
    {"rate/dispatch/adaptive/recovery_step_hz", "INT", "1000", X, false, {100, 32000}, "Additive step (Hz) the dispatch cap climbs per quiet `recovery_ms`. AIMD: additive increase, multiplicative (halving) decrease."},
    {"rate/dispatch/adaptive/backoff_pct", "INT", "90", X, false, {50, 100}, "Recovery ceiling as a percent of the last congested rate. Caps the additive climb just below the known-bad rate to stop hunting. 100 = no backoff."},
    {"misc/advanced_settings", "BOOL", "false", 0, false, none, "Include `advanced`-flagged settings in GET /settings responses (default false). Per-request override: `?advanced=true`."},
    {"misc/deprecated_settings", "BOOL", "false", A, false, none, "Include `deprecated`-flagged settings in GET /settings responses (default false). Per-request override: `?deprecated=true`."},
    {"misc/hidden_settings", "BOOL", "false", H, false, none, "Include `hidden`-flagged settings in GET /settings responses (default false). No query-param override — set via POST; this key is itself hidden."},
    // Session and serialization.
    {"session/min_simulation_rate_hz", "INT", "100", A, false, {20, 500}, "Minimum acceptable device simulation rate in Hz before warning"},
    {"session/serialization/preview/enabled", "BOOL", "false", H, false, none, "Preview opt-in (default false): seeds new sessions' master switch and reveals `preview` settings in GET /settings (`?preview=true`). Internal use only."},
    {"session/serialization/experimental/enabled", "BOOL", "false", H, false, none, "Experimental opt-in (default false): seeds new sessions' master switch and reveals `experimental` settings in GET /settings (`?experimental=true`). Unstable."},
    {"session/serialization/transform/default_values", "BOOL", "false", 0, false, none, "Default for new sessions: include transform components at their identity value in serialized output"},
    {"session/serialization/transform/all_components", "BOOL", "false", A, false, none, "Default for new sessions: always emit position, rotation, and scale in transform outputs, incl. rotation-only grip frames"},
    {"session/serialization/transform/nested_shape", "BOOL", "false", P, false, none, "Default for new sessions: nested `config.mount` / `state.workspace` transform output containers (#280 reshape). Stage-gated."},
    {"session/serialization/euler/output", "BOOL", "false", P, false, none, "Default for new sessions: emit `euler` sub-field on v3.1 orientation blobs. Stage-gated."},
    {"session/serialization/euler/degrees", "BOOL", "true", P, false, none, "Default for new sessions: use degrees (true) vs radians (false) for `euler` in/out. Stage-gated."},
    {"session/serialization/euler/order", "STRING", "\"ZXY\"", P, false, none, "Default for new sessions: Tait-Bryan order for euler — XYZ/XZY/YXZ/YZX/ZXY/ZYX, default ZXY. Stage-gated."},
    {"session/serialization/sarn_grip/explicit_custom", "BOOL", "false", X, false, none, "Default for new sessions: route custom grips into `custom_sarn_grip` array. Stage-gated."},
    {"session/serialization/sarn_grip/extended_data/raw_data", "BOOL", "true", X, false, none, "Default for new sessions: emit raw `extension_data` bytes for custom subtypes. Stage-gated."},
    {"session/serialization/sarn_grip/extended_data/custom_fields", "BOOL", "false", X, false, none, "Default for new sessions: emit translated fields (tamo buttons/trigger/wheel) in custom grip state. Stage-gated."},
    {"session/serialization/sarn_grip/legacy_mode", "BOOL", "true", X, false, none, "Default for new sessions: preserve pre-3.5 sarn grip wire shape true. Stage-gated."},
    {"session/serialization/mount/scope", "STRING", "\"session\"", P, false, none, "Default for new sessions: which mount layer config.mount reports - session or device. Stage-gated."},
    {"session/freeform/drop_threshold", "INT", "200", H, false, {1, 1000}, "Probe-drop events to accumulate before evaluating the Zuvarave DLL behavioral signature"},
    {"session/freeform/min_drop_rate_hz", "FLOAT", "450", H, false, {100, 1000}, "Minimum drop-event rate (Hz) for the behavioral Zuvarave DLL signature to match"},
    {"session/freeform/max_drop_rate_hz", "FLOAT", "800", H, false, {100, 1000}, "Maximum drop-event rate (Hz) for the behavioral Zuvarave DLL signature to match"},
    {"session/freeform/arm_timeout_ms", "INT", "2000", H, false, {100, 60000}, "Reset the behavioral counter if drops have not reached threshold within this window (ms)"},
    // Devices.
    {"devices/*torvik/query_orientation_on_idle", "BOOL", "false", 0, false, none, "Query body orientation (0x0C) while the device is idle; firmware >= 7.9 only (older builds bounce the FSM per read)"},
    {"devices/*torvik/body_orientation_poll_interval_ms", "INT", "50", A, false, {0, 5000}, "Live orientation (0x0C) poll interval in ms; 50 ms floor (motion timer), 0 disables; firmware >= 7.9 only"},
    {"devices/*torvik/mount/preserve_device_accel", "BOOL", "true", A | P, false, none, "On mount write to device (0xE4), preserve the cached acceleration; when off, write standard gravity [0,0,-9.8]"},
    {"devices/*torvik/mount/imu_frame_compensation", "STRING", "\"auto\"", A | P, false, none, "0xE4 IMU sensor-frame remap (#286): 'auto' on protocol 0x01 (per handedness, never on a Pellan); 'on'/'off' force it"},
    {"devices/*torvik/mount/drift_threshold_deg", "FLOAT", "1", A | X, false, {0, 180, 0.1}, "Device-rotation change (deg) that counts as a move: 'continuous' config.mount flag, centered preset 'custom'; 0 = any"},
    {"devices/*sarn_grip/battery/low_threshold", "INT", "25", 0, false, none, "Battery percentage below which a low-battery warning fires"},
    {"devices/*sarn_grip/battery/critical_threshold", "INT", "10", 0, false, none, "Battery percentage below which a critical-battery alert fires"},
    {"devices/*sarn_grip/battery/reset_margin", "INT", "5", A, false, none, "Hysteresis margin before clearing a battery warning"},
    {"devices/*sarn_grip/filters/orientation_filter", "GENERIC", R"({"enabled":false,"oef":{"min_cutoff":0.5,"beta":1.8,"d_cutoff":1}})", A, true, none, "One Euro Filter config for wireless VaveRode orientation (boot)"},
    {"devices/*sarn_grip/filters/adaptive/enabled", "BOOL", "false", A, false, none, "Gyro-adaptive smoothing of the grip orientation: heavy when the pen is still, transparent when it turns"},
    {"devices/*sarn_grip/filters/adaptive/min_cutoff_hz", "FLOAT", "4", A, false, {static_cast<double>(0.1f), 50}, "Cutoff (Hz) applied to the orientation when the pen is still"},
    {"devices/*sarn_grip/filters/adaptive/beta", "FLOAT", "0.6", A, false, {0, 2}, "Cutoff increase per deg/s of gyro rate (Hz per deg/s)"},
    {"devices/*sarn_grip/filters/adaptive/max_cutoff_hz", "FLOAT", "80", A, false, {1, 200}, "Cutoff ceiling (Hz); above this the filter is transparent"},
    {"devices/*sarn_grip/extension/send_rate_hz", "INT", "100", H | A, false, {1, 500}, "Rate (Hz) for buffered extension_data drain. Over-sends drop older; under-sends repeat the last value."},
    {"devices/*sarn_grip/extension/repeat_timeout_ms", "INT", "200", H, false, {0, 10000}, "How long (ms) to replay last extension_data after the client stops sending. 0 disables repeat (one-shot only)."},
    {"devices/detection/wireless_max_buffer_overflows", "INT", "3", A, false, {1, 100}, "Consecutive SLIP buffer overflows before passive WSG scan gives up on a port (1-100)"},
    {"devices/*torvik/control_timeout_ms", "INT", "2000", A, false, {50, 10000, 10}, "Timeout before releasing device control lock, in ms (50-10000)"},
    {"devices/*torvik/filters/force_scale/gain", "FLOAT", "1", 0, false, {0, 2}, "Global force output multiplier applied to all devices (0.0-2.0)"},
    {"devices/*torvik/filters/force_scale/session_default", "FLOAT", "1", P, false, {0, 2}, "Default per-session force output multiplier seeded into new sessions (0.0-2.0)"},
    {"devices/*torvik/filters/force_scale/handback_timeout_ms", "INT", "200", P, false, {10, 2000}, "Drive-lock reacquire window after a force_scale=0 voluntary release, in ms (10-2000)"},
    {"devices/*torvik/filters/force_gate/gain", "FLOAT", "0.3", 0, false, {0, 1}, "Default force gate gain for new sessions (0.0-1.0)"},
    {"devices/presets", "GENERIC", PRESETS_JSON, A, false, none, "Default device configuration presets per device type"},
    {"devices/detection/scan_period_ms", "INT", "500", A, true, {100, 10000}, "Interval between serial port scans, in milliseconds (boot)"},
    {"devices/detection/block_looping_ports", "BOOL", "false", A, false, none, "Block device readiness when a looping port is detected"},
    {"devices/detection/excluded_ports", "GENERIC", "[]", A, false, none, "List of serial port paths to skip during detection"},
    {"devices/detection/max_retries", "INT", "5", A, false, {1, 10}, "Maximum handshake retry attempts per port (1-10)"},
    {"devices/detection/handshake_timeout_s", "INT", "5", A, false, {1, 15}, "Handshake timeout per port, in seconds (1-15)"},
    {"devices/detection/failure_log_delay_s", "INT", "10", A, false, {1, 60}, "Delay before re-logging a detection failure, in seconds (1-60)"},
    {"devices/detection/allowed_vendor_id_filter", "ARR_STRING", R"(["1A86","10C4","16C0","2FE3"])", A, false, none, "USB vendor IDs allowed during port enumeration"},
    {"devices/detection/port_name_substring_filter", "ARR_STRING", R"(["ttyACM","ttyUSB","rfcomm"])", A, false, none, "Platform-specific port name substrings to match"},
    {"devices/detection/wireless_sarn_grip_description_filter", "ARR_STRING", R"(["Korva USB Transceiver","Korva Handle"])", A, false, none, "Port description substrings for wireless VaveRode detection"},
    {"devices/detection/torvik3x_description_filter", "ARR_STRING", R"(["Korva torvik3x"])", A, false, none, "Port description substrings for Torvik3x detection"},
    {"devices/detection/additional_ports", "ARR_STRING", "[]", A, false, none, "Extra serial port paths to scan unconditionally"},
    // synth
    {"features/synth/enabled", "BOOL", "true", H, false, none, "Enable or disable the haptic synth module"},
    {"features/synth/oscillator1/shape", "GENERIC", R"("sine_wave")", H, false, {0, 1}, "Default waveform shape for oscillator 1"},
    {"features/synth/oscillator1/amplitude", "FLOAT", "0.5", H, false, {0, 10}, "Default amplitude for oscillator 1"},
    {"features/synth/oscillator1/frequency", "FLOAT", "220", H, false, {5, 20000}, "Default frequency for oscillator 1 (Hz)"},
    {"features/synth/oscillator2/shape", "GENERIC", R"("sine_wave")", H, false, {0, 1}, "Default waveform shape for oscillator 2"},
    {"features/synth/oscillator2/amplitude", "FLOAT", "0.2", H, false, {0, 10}, "Default amplitude for oscillator 2"},
    {"features/synth/oscillator2/frequency", "FLOAT", "10", H, false, {5, 20000}, "Default frequency for oscillator 2 (Hz)"},
    // SDF haptic effects module.
    {"features/sdf/enabled", "BOOL", "true", 0, false, none, "Enable or disable the SDF haptic effects module"},
    {"features/sdf/state_output", "BOOL", "true", 0, false, none, "Include SDF state in device output payloads by default"},
    {"features/sdf/events/created", "BOOL", "true", A, false, none, "Emit an event when a new SDF effect is created"},
    {"features/sdf/events/deleted", "BOOL", "true", A, false, none, "Emit an event when an SDF effect is deleted"},
    {"features/sdf/events/updated", "BOOL", "false", A, false, none, "Emit an event when an SDF effect is updated"},
    {"features/sdf/probe_on_zero_force/enabled", "BOOL", "false", A, false, none, "Auto-probe SDF fields when applied force is near zero"},
    {"features/sdf/probe_on_zero_force/delay", "FLOAT", "4", A, false, {0.001, 60}, "Delay before auto-probing after force drops to zero, in seconds"},
    {"features/sdf/max_count", "INT", "20", A, false, {0, 128}, "Maximum number of active SDF effects (0 = unlimited, 0-128)"},
    // Arm UX.
    {"devices/*sarn_grip/pairing/enabled", "BOOL", "true", 0, false, none, "Enable sarn-grip pairing / attach-detach tracking"},
    {"devices/*sarn_grip/pairing/force_attached", "BOOL", "false", A, false, none, "Permanently force every Torvik3 attached state to true, bypassing hall-effect sensors and pair overrides"},
    {"devices/*sarn_grip/pairing/hall_threshold_sg", "INT", "17", A, false, {1, 32}, "Hall level at which a wired VaveRode is considered attached"},
    {"devices/*sarn_grip/pairing/hall_threshold_wsg", "INT", "17", A, false, {1, 32}, "Hall level at which a WirelessVaveRode is considered attached"},
    {"devices/*sarn_grip/pairing/heartbeat_ms", "INT", "500", A, false, {100, 10000}, "Interval between forced re-notifications (ms)"},
    {"devices/*sarn_grip/pairing/detach_debounce_ms", "INT", "100", A, false, {0, 1000}, "Debounce window before committing a detach (ms)"},
    {"devices/*torvik/inkwell/dock_heading_deg", "FLOAT", "180", A, false, {-180, 180}, "Heading (deg) the docked stylus is set to on Pellan inkwell calibration; 180 for the standard mount"},
    {"features/safe_trajectory/enabled", "BOOL", "false", 0, false, none, "Enable safe trajectory speed limiter"},
    {"features/safe_trajectory/max_vel", "FLOAT", "0.2", 0, false, {0.01, 2.0}, "Maximum allowed end-effector velocity, in m/s (0.01-2.0)"},
    {"features/grip_hook/enabled", "BOOL", "false", 0, false, none, "Enable grip-hook auto-lock when grip is held upright"},
    {"features/grip_hook/use_hall", "BOOL", "false", A, false, none, "Use hall sensor threshold for grip detection"},
    {"features/grip_hook/hall", "INT", "17", A, false, {1, 32}, "Hall sensor value threshold to trigger grip lock (1-32)"},
    {"features/grip_hook/hold_duration", "INT", "30", A, false, {10, 1000}, "Orientation debounce before unlock, in ms (10-1000)"},
    {"features/grip_hook/movement_velocity", "FLOAT", "0.2", A, false, {0.01, 0.5}, "End-effector velocity (m/s) that immediately unlocks the hold (0.01-0.5)"},
    {"features/screensaver/enabled", "BOOL", "false", 0, false, none, "Enable idle screensaver animation on Torvik3 devices"},
    {"features/screensaver/speed", "FLOAT", "0.05", A, false, {0.001, 0.2}, "Screensaver animation speed (0.001-0.2)"},
    {"features/screensaver/distracted_speed", "FLOAT", "0.01", A, false, {0.001, 0.2}, "Animation speed when user is near but not engaging (0.001-0.2)"},
    // Navigation.
    {"features/navigation/bubble/enabled", "BOOL", "true", A, false, none, "Bubble navigation kill switch (on by default; mirrors features/navigation/clutch/enabled)"},
    {"features/navigation/bubble/center/position", "VEC3", R"({"x":0,"y":0,"z":0})", 0, false, none, "Default bubble center position (vec3)"},
    {"features/navigation/bubble/center/relative", "BOOL", "true", A, false, none, "When false, `center.position` is in application space and is converted to mount space at the boundary; when true, it is used as-is (local)"},
    {"features/navigation/bubble/center/follow", "BOOL", "false", A, false, none, "When false, the center stays at `position`; when true, it tracks the cursor"},
    {"features/navigation/bubble/center/speed", "FLOAT", "0.02", A, false, none, "Drift speed toward the cursor (m/s) when `follow = true`; 0 snaps to the cursor each tick"},
    {"features/navigation/bubble/velocity_zone_width", "FLOAT", "0.03", 0, false, none, "Width of the velocity zone outside the bubble surface (m)"},
    {"features/navigation/bubble/max_velocity", "FLOAT", "0.5", 0, false, none, "Maximum navigation velocity in the velocity zone (m/s)"},
    {"features/navigation/bubble/reset_velocity_on_entry", "BOOL", "true", A, false, none, "Reset velocity to zero when entering the bubble"},
    {"features/navigation/bubble/bump_width", "FLOAT", "0.005", A, false, none, "Width of the tactile bump at the bubble surface (m)"},
    {"features/navigation/bubble/bump_stiffness", "FLOAT", "200", A, false, none, "Stiffness of the tactile bump at the bubble surface (N/m)"},
    {"features/navigation/bubble/spring_inner", "FLOAT", "0", A, false, none, "Spring coefficient at bubble center (N/m)"},
    {"features/navigation/bubble/spring_surface", "FLOAT", "10", A, false, none, "Spring coefficient at bubble surface (N/m)"},
    {"features/navigation/bubble/spring_outer", "FLOAT", "15", A, false, none, "Spring coefficient at outer boundary (N/m)"},
    {"features/navigation/bubble/wall_stiffness", "FLOAT", "700", A, false, none, "Stiffness of the hard wall at outer boundary (N/m)"},
    {"features/navigation/bubble/damping_inner", "FLOAT", "0.1", A, false, none, "Damping coefficient at bubble center (Ns/m)"},
    {"features/navigation/bubble/damping_surface", "FLOAT", "4", A, false, none, "Damping coefficient at bubble surface (Ns/m)"},
    {"features/navigation/bubble/damping_outer", "FLOAT", "7", A, false, none, "Damping coefficient at outer boundary (Ns/m)"},
    {"features/navigation/bubble/rotation_enabled", "BOOL", "false", A, false, none, "Apply the workspace rotation to navigation direction"},
    {"features/navigation/bubble/scale_enabled", "BOOL", "false", A, false, none, "Apply the workspace scale to navigation direction and velocity"},
    {"features/navigation/bubble/collision_detection/enabled", "BOOL", "true", A, false, none, "Block velocity into external forces when a collision is detected"},
    {"features/navigation/bubble/collision_detection/force_threshold", "FLOAT", "1", A, false, none, "External-force magnitude (N) above which a collision is detected"},
    {"features/navigation/bubble/collision_detection/inflate_ratio", "FLOAT", "2", A, false, none, "Max inflation of the outer boundary while colliding (multiplier of velocity_zone_width)"},
    {"features/navigation/bubble/collision_detection/exit_ratio", "FLOAT", "0.7", A, false, {0.001, 1.0}, "Hysteresis ratio: exit collision when |ext_force| drops below ratio * force_threshold"},
    {"features/navigation/bubble/avatar_boundary_enabled", "BOOL", "false", H, false, none, "Clamp the workspace transform against the avatar boundary SDF (FIXME 3.6: reshape as top-level `bounds`)"},
    {"features/navigation/bubble/avatar_boundary_hysteresis", "FLOAT", "0.002", H, false, none, "Hysteresis band (m) around the avatar boundary (FIXME 3.6: reshape as top-level `bounds`)"},
    {"features/navigation/bubble/workspace_bounded", "BOOL", "false", H, false, none, "Keep the bubble center inside the device workspace (FIXME 3.6: unstable)"},
    {"features/navigation/bubble/workspace_transition_speed", "FLOAT", "1.2", H, false, none, "Rate at which the center moves into the workspace on init (units/s)"},
    {"features/navigation/clutch/enabled", "BOOL", "true", X, false, none, "Clutch navigation kill switch (on by default; the experimental stage opt-in gates the wire)"},
    {"features/navigation/clutch/motion_scale", "FLOAT", "0", X, false, {0, 10}, "Default motion multiplier while engaged: 1 = normal, 0.5 = half speed, 0 = frozen"},
    {"features/navigation/clutch/force_scale", "FLOAT", "1", X, false, {0, 10}, "Default session force gain while engaged: 1 = unchanged, 0 = muted while repositioning"},
    {"features/navigation/clutch/max_motion_scale", "FLOAT", "1", X, false, {1, 10}, "Maximum allowed clutch motion_scale; raise above 1 to allow amplified motion while engaged"},
    {"features/navigation/clutch/max_force_scale", "FLOAT", "2", X, false, {1, 10}, "Maximum allowed clutch force_scale; raise above 1 to allow amplified forces while engaged"},
    // Grip yaw alignment.
    {"devices/*sarn_grip/yaw_alignment/enabled", "BOOL", "false", P, false, none, "Enable grip yaw alignment (writes absolute heading sets to the grip firmware)"},
    {"devices/*sarn_grip/yaw_alignment/deadband_deg", "FLOAT", "10", A | P, false, {1, 180}, "Minimum absolute drift before a correction may fire (deg)"},
    {"devices/*sarn_grip/yaw_alignment/obs_min", "FLOAT", "0.1", A | X, false, {0, 1}, "Minimum observability (fraction of the window actively rotating)"},
    {"devices/*sarn_grip/yaw_alignment/excitation_min", "FLOAT", "0.35", A | P, false, {0.009999999776482582, 5}, "Minimum excitation gate: device horizontal accel RMS (m/s^2)"},
    {"devices/*sarn_grip/yaw_alignment/excitation_ref", "FLOAT", "0.35", A | X, false, {0.009999999776482582, 5}, "Excitation reference for per-sample fit weighting (m/s^2)"},
    {"devices/*sarn_grip/yaw_alignment/confidence_min", "FLOAT", "0.3", A | P, false, {0, 1}, "Minimum gyro-weighted Procrustes confidence"},
    {"devices/*sarn_grip/yaw_alignment/win_seconds", "FLOAT", "15", A | X, false, {0.5, 30}, "Sliding-window length for the yaw fit (s)"},
    {"devices/*sarn_grip/yaw_alignment/persist_seconds", "FLOAT", "2.5", A | P, false, {0, 30}, "How long the gate stack must hold before a correction fires (s)"},
    {"devices/*sarn_grip/yaw_alignment/cooldown_seconds", "FLOAT", "10", A | X, false, {0, 120}, "Minimum delay between two APPLIED corrections on one grip (s)"},
    {"devices/*sarn_grip/yaw_alignment/still_gyro_dps_max", "FLOAT", "50", A | X, false, {0, 300}, "Max |gyro| (deg/s) to consider the pen still enough to retry an unapplied correction"},
    {"devices/*sarn_grip/yaw_alignment/button_release_hold_s", "FLOAT", "0", A | X, false, {0, 5}, "No correction while a pen button is held, nor for this long after its release (s)"},
    {"devices/*sarn_grip/yaw_alignment/transition_dps", "FLOAT", "20", A | X, false, {0, 720}, "Rate (deg/s) at which an applied correction is eased into the published orientation; 0 = instant"},
    {"devices/*sarn_grip/yaw_alignment/correction_gain", "FLOAT", "1", A | X, false, {0, 1}, "Fraction of the measured drift an applied correction writes; 1 = the whole drift, 0 = none"},
    {"devices/*sarn_grip/yaw_alignment/feed_hz", "FLOAT", "50", A | X, false, {1, 500}, "Max rate at which grip packets are fed to the estimator (Hz)"},
    {"devices/*sarn_grip/yaw_alignment/seed/pellan/baseline_deg", "FLOAT", "0", A | X, false, {-180, 180}, "Seed baseline datum for a Pellan ground truth (deg)"},
    {"devices/*sarn_grip/yaw_alignment/seed/pellan/device_yaw_deg", "FLOAT", "0", A | X, false, {-180, 180}, "Seed device-frame yaw for a Pellan ground truth (deg)"},
    {"devices/*sarn_grip/yaw_alignment/seed/torvik3/baseline_deg", "FLOAT", "0", A | X, false, {-180, 180}, "Seed baseline datum for an Torvik3 ground truth (deg)"},
    {"devices/*sarn_grip/yaw_alignment/seed/torvik3/device_yaw_deg", "FLOAT", "0", A | X, false, {-180, 180}, "Seed device-frame yaw for an Torvik3 ground truth (deg)"},
};
// clang-format on

struct alias_row {
    std::string_view key;
    std::string_view canonical;
};

const alias_row k_aliases[] = {
    {"serialization/preview/enabled", "session/serialization/preview/enabled"},
    {"session/serialization/explicit_fields", "session/serialization/transform/default_values"},
    {"session/serialization/force_complete_transforms",
     "session/serialization/transform/all_components"},
    {"serialization/explicit_fields", "session/serialization/transform/default_values"},
    {"serialization/force_complete_transforms", "session/serialization/transform/all_components"},
    {"session/commands/drop_warning_threshold", "rate/websocket/drop_warning_threshold"},
    {"session/commands/drop_warning_window_ms", "rate/websocket/drop_warning_window_ms"},
    {"session/commands/tick_on_empty_batch", "rate/websocket/tick_on_empty_batch"},
    {"session/commands/zoh_window_ms", "rate/websocket/zoh_window_ms"},
    {"devices/detection/extra_ports", "devices/detection/additional_ports"},
    // Arm UX.
    {"features/sarn_grip_pairing/enabled", "devices/*sarn_grip/pairing/enabled"},
    {"features/sarn_grip_pairing/force_attached", "devices/*sarn_grip/pairing/force_attached"},
    {"features/sarn_grip_pairing/hall_threshold_sg", "devices/*sarn_grip/pairing/hall_threshold_sg"},
    {"features/sarn_grip_pairing/hall_threshold_wsg", "devices/*sarn_grip/pairing/hall_threshold_wsg"},
    {"features/sarn_grip_pairing/heartbeat_ms", "devices/*sarn_grip/pairing/heartbeat_ms"},
    {"features/sarn_grip_pairing/detach_debounce_ms", "devices/*sarn_grip/pairing/detach_debounce_ms"},
    {"features/calibration/hall_threshold", "devices/*sarn_grip/pairing/hall_threshold_wsg"},
};

TEST(Catalogue, EveryRowMatchesTheRegistry) {
    korva::test::log_capture quiet;
    for (const auto& row : k_catalogue) {
        SCOPED_TRACE(std::string(row.key));
        ASSERT_TRUE(settings::has_setting(row.key));
        EXPECT_EQ(settings::get_canonical_key(row.key), std::nullopt);
        EXPECT_EQ(property_type_hint_name(settings::get_type_hint(row.key)), row.hint);
        settings::reset(row.key);
        EXPECT_EQ(settings::get_json(row.key), row.default_json);
        EXPECT_EQ(settings::get_flags(row.key), row.flags);
        EXPECT_EQ(settings::get_description(row.key), row.description);
        {
            korva::test::boot_lock lock;
            EXPECT_EQ(settings::is_setting_locked(row.key), row.boot);
        }
        const auto constraint = settings::get_constraint(row.key);
        if (row.limits.max > row.limits.min) {
            const auto r = std::dynamic_pointer_cast<const property_range>(constraint);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->min, row.limits.min);
            EXPECT_EQ(r->max, row.limits.max);
            EXPECT_EQ(r->step, row.limits.step);
        } else {
            EXPECT_EQ(constraint, nullptr);
        }
    }
}

TEST(Catalogue, AliasesLeadStraightToTheirCanonicalKey) {
    for (const auto& alias : k_aliases) {
        SCOPED_TRACE(std::string(alias.key));
        EXPECT_EQ(settings::get_canonical_key(alias.key), std::string(alias.canonical));
        EXPECT_EQ(settings::get_flags(alias.key), D);
        EXPECT_EQ(settings::get_description(alias.key), "");
    }
}

TEST(Catalogue, RegistryHoldsNoOtherKey) {
    std::set<std::string, std::less<>> known;
    for (const auto& row : k_catalogue) known.emplace(row.key);
    for (const auto& alias : k_aliases) known.emplace(alias.key);
    EXPECT_EQ(known.size(), std::size(k_catalogue) + std::size(k_aliases));
    for (const auto& key : settings::keys()) {
        if (key.starts_with("test/")) continue;  // this binary's own test settings
        EXPECT_TRUE(known.contains(key)) << key;
    }
}

}  // namespace
