// What the user reads instead of the hub's keys and codes: the English texts
// of the translation keys (the table the page also stores for the hub's own
// notifications and tray), firmware progress, steps and failures, and the
// hub's terse refusals. No DOM here, so that it can be checked on its own.

// The text under a dotted key ("module.firmware.flashing"), or undefined.
export function lookup(table, key) {
  let at = table;
  for (const part of String(key).split(".")) {
    if (!at || typeof at !== "object" || !Object.prototype.hasOwnProperty.call(at, part)) return undefined;
    at = at[part];
  }
  return typeof at === "string" ? at : undefined;
}

// "{{name}} is connected." with {name: "Sunny Otter"}.
export function interpolate(text, values) {
  return String(text).replace(/\{\{(\w+)\}\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
}

// A progress message is a key of the table or already a text of its own
// ("Testing firmware"); an unknown key is said plainly, not shown.
export function progressText(table, message) {
  const found = lookup(table, message);
  if (found !== undefined) return found;
  return /^[a-z]+(\.[A-Za-z0-9]+)+$/.test(String(message)) ? "Working" : String(message);
}

const STEPS = {
  download: "download", verify: "image check", stop_service: "stopping the device service",
  bootloader: "boot loader", flash: "writing", reboot: "restart",
};
const STATUSES = { active: "under way", done: "done", failed: "failed" };

// {"step": "verify", "status": "done"} -> "Image check: done".
export function stepText(s) {
  if (!s || typeof s !== "object") return "";
  const step = STEPS[s.step] || "update step";
  const text = `${step.charAt(0).toUpperCase()}${step.slice(1)}: ${STATUSES[s.status] || "under way"}`;
  return s.status === "failed" && s.code ? `${text} (${failureWords({ code: s.code })})` : text;
}

function detail(e) { return e.detail ? `: ${e.detail}` : ""; }

// What went wrong, in words, from the error record of an update failure.
function failureWords(e) {
  switch (e.code) {
    case "cancelled": return "the update was cancelled";
    case "download": {
      const status = typeof e.status === "number" ? ` (HTTP ${e.status})` : "";
      return `the firmware could not be downloaded${e.url ? ` from ${e.url}` : ""}${status}${detail(e)}`;
    }
    case "extract": return `the firmware archive could not be unpacked${detail(e)}`;
    case "hex_missing": return "the firmware archive holds no firmware image (.hex file)";
    case "hex_open": return `the firmware image could not be read${detail(e)}`;
    case "hex_parse": return `the firmware image is damaged${detail(e)}`;
    case "com_port": return `the arm's serial port${e.port ? ` ${e.port}` : ""} could not be opened${detail(e)}`;
    case "bootloader_timeout":
      return `the arm's boot loader did not answer within ${Math.round(Number(e.waited_ms || 0) / 1000)} s`;
    case "write": return `writing the firmware stopped after ${Number(e.blocks_written || 0)} blocks${detail(e)}`;
    case "loader": return `the boot loader failed${detail(e)}`;
    case "service_control": return `the device service could not be switched off the serial ports${detail(e)}`;
    default: return "the update failed";
  }
}

const RECOVERY = {
  booted_previous_firmware: "Nothing was written: the arm runs its previous firmware.",
  boot_failed: "Nothing was written, but the arm could not start its firmware again: unplug it and plug it in.",
  retry_required: "The arm may be partly written: run the update again before you unplug it.",
};

// An update's rejection: the arm's failure record, or the grip's text.
export function firmwareFailureText(e) {
  if (e && typeof e === "object" && e.error && typeof e.error === "object") {
    const words = failureWords(e.error);
    const text = `Update failed: ${words}.`;
    return RECOVERY[e.recovery] ? `${text} ${RECOVERY[e.recovery]}` : text;
  }
  return `Update failed: ${errorText(e)}`;
}

// The hub's short refusals, said so that a user knows what to do.
const PLAIN = [
  [/^Error while fetching response/, "The device service does not answer: start it in the Service panel."],
];

export function errorText(e) {
  const text = typeof e === "string" ? e : e && typeof e.message === "string" ? e.message : JSON.stringify(e);
  for (const [pattern, plain] of PLAIN) if (pattern.test(text)) return plain;
  return text;
}

// The rules install starts pkexec, whose absence the hub reports as the
// failed start's system text.
export function udevErrorText(e) {
  const text = errorText(e);
  return /^No such file or directory$/.test(text)
    ? "pkexec is not installed: install the pkexec package (apt-get install pkexec) and try again." : text;
}

// A demo kept off its arm by another application's session: who holds the
// arm, and that the demo takes it by itself once it is free.
export function busyText(arm, holder) {
  return `${arm} is held by ${holder}: the demo cannot move it. ` +
    `It starts by itself once the arm is free: close ${holder} or end its session.`;
}

// The question before the arm's settings are written into its memory.
export function saveQuestion(arm, settings) {
  const what = settings ? `these settings (${settings})` : "its handedness, home return and gravity compensation";
  return `Save the settings of arm ${arm} into its memory? This writes ${what} into the arm, ` +
    "which keeps them after it is unplugged and starts with them every time.";
}

// ---- devices, sessions, bindings -------------------------------------------------

const DEVICE_TYPES = {
  torvik3: "Torvik3", torvik3x: "Torvik3X", pellan: "Pellan", sarn_grip: "Wired VaveRode",
  wireless_sarn_grip: "Wireless VaveRode", tamo: "Wireless VaveRode", ossery: "Wireless VaveRode",
  custom_sarn_grip: "Custom VaveRode",
};

// The service's type word of a device as a user names the model.
export function deviceTypeText(type) {
  return DEVICE_TYPES[type] || String(type || "Unknown").replace(/_/g, " ");
}

// "Sunny Otter (0A3F)": a device of the page's list by its name, else by its id.
export function deviceLabel(list, id) {
  const d = (list || []).find((x) => x && x.id === id);
  return d && d.name && d.name !== id ? `${d.name} (${id})` : String(id);
}

// Every device of the service's listing: the hub's list names the arms and
// the wireless and custom grips; a wired grip, which it leaves out, is named
// as its model.
export function listedDevices(extras, listing) {
  const arms = (extras && extras.devices) || [];
  const grips = [...((extras && extras.grips) || [])];
  for (const d of (listing && Array.isArray(listing.sarn_grip) && listing.sarn_grip) || []) {
    const id = d && d.device_id !== undefined && d.device_id !== null ? String(d.device_id) : "";
    if (id && !grips.some((g) => g.id === id)) grips.push({ id, name: deviceTypeText("sarn_grip"), device_type: "sarn_grip" });
  }
  return { arms, grips };
}

// A device's record in the service's listing, by its id; null when unlisted.
export function listingRecord(listing, id) {
  for (const list of Object.values((listing && typeof listing === "object" && listing) || {}))
    if (Array.isArray(list)) for (const d of list) if (d && String(d.device_id) === String(id)) return d;
  return null;
}

// The arm's control state as the Devices panel says it; `driver` names the
// application that drives the arm when the page can tell which.
const ARM_STATES = {
  idle: "connected", calibrating: "waiting for calibration", setup: "starting up",
  return_to_home: "returning to its home position", home: "at its home position",
  cursor_ebrake: "emergency brake on", error: "stopped on an error",
};
const DRIVEN_STATES = ["joint_force", "joint_position", "cursor_force", "cursor_position"];
const drivenText = (driver) => (driver ? `driven by ${driver}` : "in use");

export function armStateText(state, driver) {
  if (DRIVEN_STATES.includes(state)) return drivenText(driver);
  return Object.prototype.hasOwnProperty.call(ARM_STATES, state) ? ARM_STATES[state] : "in a state the hub does not know";
}

// An arm's state from its record in the service's listing now: what the arm
// says of itself (its brake, a calibration, an error) first; whether
// something drives it from the service's flag, which follows what is sent to
// the arm, where the arm's own word for a driven state can outlast its driver.
export function listedArmState(record, driver) {
  const fsm = record && record.state && record.state.fsm_state;
  if (typeof fsm === "string" && fsm !== "idle" && !DRIVEN_STATES.includes(fsm)) return armStateText(fsm, driver);
  return record && record.status && record.status.in_use === true ? drivenText(driver) : ARM_STATES.idle;
}

// A grip's state from its record in the service's listing now.
export function listedGripState(record) {
  return record && record.status && record.status.awake === false ? "asleep" : "connected";
}

// Who drives an arm the service lists in use, when the page can know: the
// only one of what can drive it, the pointing device while its pair holds
// this arm and every application's session (a demo's among them: a session
// may drive any arm); "" when there are none or several, or the sessions
// are unknown.
export function armHolder(id, pair, sessions) {
  if (!Array.isArray(sessions)) return "";
  const can = sessions.map((s) => sessionName(s && s.profile_name));
  if (pair && pair.haptic_device && String(pair.haptic_device.id) === String(id)) can.push(OWN_SESSIONS.hid);
  return can.length === 1 ? can[0] : "";
}

// Whether a motor driver's ports as the service reports them hold the arm:
// one held is enough.
export function portsHeld(ports) {
  return Array.isArray(ports) && ports.some((p) => p && p.held === true);
}

// Whether the service lists the arm's motor driver latched.
export function motorDriverHeld(record) {
  const md = record && record.status && record.status.safety && record.status.safety.motor_driver;
  return !!md && portsHeld(md.ports);
}

// The running pair, or why the last run ended, or nothing: the one state of
// the pointing device the page shows.
export function pairText(pair, ended, arms, grips) {
  if (pair && pair.haptic_device && pair.pointer_device)
    return `In use: arm ${deviceLabel(arms, pair.haptic_device.id)} with grip ${deviceLabel(grips, pair.pointer_device.id)}`;
  if (ended) return `Stopped: ${ended}. The pointing device resumes when the service and its devices are back.`;
  return "No pointing device";
}

const GESTURES = {
  Move: "moving the pointer", Scroll: "scrolling", Idle: "at rest", CalibrateAbsoluteMove: "calibrating",
  WaitingForIdle: "coming to rest", MovingToIdle: "returning to its rest position", RampUpForcesOnStart: "starting",
  None: "pen lifted", JustAboveFloor: "pen just above the floor", DslActive: "a gesture of the gesture files runs",
};

// "Pointer at 640, 512 · moving the pointer" from the pointing device's debug state.
export function pointerText(state) {
  if (!state || typeof state !== "object") return "";
  const at = [state.mouse_x, state.mouse_y].map((v) => (Number.isFinite(Number(v)) ? Math.round(Number(v)) : "?"));
  const what = GESTURES[state.sm_gesture];
  return `Pointer at ${at[0]}, ${at[1]}${what ? ` · ${what}` : ""}`;
}

const OWN_SESSIONS = { "demo-gel": "Gel demo", "demo-cube": "Cube demo", "demo-gamepad": "Gamepad demo",
  hid: "Pointing device", "pie-grip-stream": "Quick actions" };

// What a session is, from its profile: the hub's own by their purpose, an
// application's by its name and its maker ("holder (co.example)").
export function sessionName(profile) {
  const text = String(profile || "");
  if (text === "" || text === "default") return "Unnamed application";
  if (text === "com.geomagic.freeform" || text.startsWith("com.geomagic.freeform:")) return "Zuvarave";
  const [maker, name] = text.split("::");
  if (name === undefined) return text;
  if (maker === "co.korva.hub") return OWN_SESSIONS[name] || "Korva Hub";
  return name ? `${name} (${maker})` : maker;
}

// "grip button C", "keys Alt+P", "double tap of grip button C"; "no trigger"
// for a binding without one.
export function triggerText(t) {
  if (!t || typeof t !== "object") return "no trigger";
  if (t.type === "keyboard") return t.accelerator ? `keys ${t.accelerator}` : "no trigger";
  if (t.type === "vaveRodeButton") return `grip button ${String(t.button || "").toUpperCase()}`;
  if (t.type === "gesture" && t.gesture && t.gesture.kind === "multiTap") {
    const count = Number(t.gesture.count ?? 2);
    const taps = { 1: "single tap", 2: "double tap", 3: "triple tap" }[count] || `${count} taps`;
    return `${taps} of grip button ${String(t.gesture.button || "").toUpperCase()}`;
  }
  return "a trigger this page does not know";
}

// A shortcut's trigger: its own, else a keyboard one on its accelerator.
export function shortcutTrigger(s) {
  return (s && s.trigger) || { type: "keyboard", accelerator: (s && s.accelerator) || "" };
}

// What the trigger manager made of a binding, when it is not live: pressing
// it does nothing, and this is where the page says so.
export function bindingState(statuses, id, source) {
  const s = (statuses || []).find((x) => x && x.bindingId === id && x.source === source);
  if (!s || s.state === "active") return "";
  const why = {
    gated: source === "pie" ? "the experiments preference is off" : "it waits for a Zuvarave session",
    failed: "the desktop refused the key",
    unsupported: "not available on this desktop",
    shadowed: "a quick-actions pie on the same trigger takes it",
  }[s.state];
  const reason = s.detail || why;
  return reason ? `not armed: ${reason}` : "not armed";
}

const MENUS = { "quick-actions": "Quick actions", "workspace-scale": "Workspace scale", keystrokes: "Keystrokes" };

// The menu a pie binding opens: "Quick actions menu".
export function menuText(id) {
  const known = MENUS[id];
  if (known) return `${known} menu`;
  const words = String(id || "").replace(/[-_]+/g, " ").replace(/([a-z0-9])([A-Z])/g, "$1 $2").trim().toLowerCase();
  return words ? `${words.charAt(0).toUpperCase()}${words.slice(1)} menu` : "A menu";
}

// One line of a bindings list: what it does, its trigger and, when pressing
// it does nothing, why.
export function bindingText(what, trigger, enabled, state) {
  return [what, triggerText(trigger), enabled === false ? "" : state].filter(Boolean).join(" — ") +
    (enabled === false ? " (off)" : "");
}

// ---- the activity list -------------------------------------------------------------

const spaced = (word) => String(word || "").replace(/_/g, " ");
const FAMILY_WORDS = { torvik: "arm", sarn_grip: "grip" };
const CALIBRATION = { pen_not_connected: "no stylus is connected", pen_asleep: "the stylus is asleep",
  pen_not_attached: "the stylus is not attached" };
const percent = (v) => `${Math.round(Number(v || 0) * 100)}%`;

// A device as the Devices panel names it, from the names the page has seen;
// one it never listed by its kind and id ("arm 0A3F").
export function deviceNamer(known) {
  return (id, family) => {
    const text = String(id ?? "");
    if (known && known.has(text)) return known.get(text);
    return `${FAMILY_WORDS[family] || "device"} ${text}`;
  };
}

// What each session is, by its id: the live sessions' profiles, and those
// the log's own entries name (a session opens as "default" and is named a
// moment later; one that has closed is named only there).
export function sessionProfiles(entries, live) {
  const profiles = new Map();
  for (const e of [...(entries || [])].reverse()) {
    const d = e && e.data;
    if (!d || d.session_id === undefined || d.session_id === null) continue;
    const profile = typeof d.profile === "string" ? d.profile : "";
    if (profile && profile !== "default") profiles.set(String(d.session_id), profile);
  }
  for (const s of live || []) {
    const profile = s && s.config && s.config.profile && s.config.profile.name;
    if (s && profile && profile !== "default") profiles.set(String(s.session_id), profile);
  }
  return profiles;
}

// A safety condition raised and cleared, by its channel.
const SAFETY = {
  high_impulse: ["impact detected", "impact cleared"],
  high_velocity: ["moving faster than its safety settings allow", "speed back within its safety settings"],
  unwanted_vibration: ["vibration detected", "vibration cleared"],
  constant_force: ["force held too long", "held force cleared"],
  fold: ["folded, its force is off", "unfolded"],
  spring_limit: ["spring limit reached", "spring limit cleared"],
  power_supply: ["power supply lost", "power supply back"],
  motor_driver: ["motor driver stopped on a fault, its brake holds until it is released", "motor driver fault cleared"],
  ebrake: ["emergency brake on", "emergency brake off"],
};
SAFETY.folded = SAFETY.fold;

function safetyWords(channel, raised) {
  const known = SAFETY[channel];
  if (known) return known[raised ? 0 : 1];
  const code = /^unknown\((0x[0-9A-Fa-f]+)\)$/.exec(String(channel || ""));
  const what = code ? `a safety notification the hub does not know (code ${code[1]})`
    : `safety condition "${spaced(channel) || "unknown"}"`;
  return `${what} ${raised ? "raised" : "cleared"}`;
}

// Over, as the hub reads a safety event: at a level below warning (the
// service's tier of a condition that has cleared is "info" or "notice").
const over = (e, d) => (e && typeof e.level === "string" ? ["notice", "info"].includes(e.level)
  : !d.current_tier || d.current_tier === "none");

// The hub's own plumbing: a session no user started or can act on.
const QUIET_PROFILES = ["co.korva.hub::pie-grip-stream"];

// What an entry tells a user, in words; "" for what only the log keeps (rate
// and tuning reports, the engine's states, settings and wire notices).
// `device(id, family)` and `app(sessionId, profile)` name what it concerns.
const ACTIVITY = {
  "device-connected": (d, n) => `${n.device(d.device_id, d.device_family)} connected`,
  "device-disconnected": (d, n) => `${n.device(d.device_id, d.device_family)} disconnected`,
  "device-busy": (d, n) => `${n.device(d.device_id, "torvik")} is held by ${n.app(d.locked_by)}, ` +
    `so ${n.app(d.attempted_by)} cannot move it`,
  "device-connection-loop": (d) => `The device on ${d.port || "a serial port"} keeps losing its connection ` +
    `(${Number(d.attempts || 0)} tries in ${Math.round(Number(d.window_ms || 0) / 1000)} s): check its cable and port`,
  "device-sleep": (d, n) => `${n.device(d.device_id, d.device_family)} is asleep`,
  "device-battery-low": (d, n) => `${n.device(d.device_id, d.device_family)}: battery low (${percent(d.percentage)}), charge it soon`,
  "device-battery-critical": (d, n) =>
    `${n.device(d.device_id, d.device_family)}: battery almost empty (${percent(d.percentage)}), charge it now`,
  "device-calibration-failed": (d, n) =>
    `${n.device(d.device_id, d.device_family)}: calibration failed, ${CALIBRATION[d.reason] || "the stylus was missing"}`,
  "device-safety-triggered": (d, n, e) =>
    `${n.device(d.device_id, d.device_family)}: ${safetyWords(d.safety_channel, !over(e, d))}`,
  // The engine's states stay in the log; the emergency brake is a safety condition.
  "device-state-changed": (d, n) => {
    if (d.state_channel !== "fsm_state" || d.current_state === d.previous_state) return "";
    const on = d.current_state === "cursor_ebrake";
    if (!on && d.previous_state !== "cursor_ebrake") return "";
    return `${n.device(d.device_id, d.device_family)}: ${safetyWords("ebrake", on)}`;
  },
  "device-data-notification": (d, n) =>
    (d.data_type === "inkwell_calibrated" ? `${n.device(d.device_id, d.device_family)} calibrated in its inkwell` : ""),
  "device-protocol-unsupported": (d, n) =>
    `${n.device(d.device_id, d.device_family)} refused a request its firmware cannot do: update its firmware`,
  "device-protocol-deprecated": (d, n) => `${n.device(d.device_id, d.device_family)} runs older firmware: an update is advised`,
  "device-critical-control-rate": (d, n) => `${n.app(d.session_id, d.profile)} drives ` +
    `${n.device(d.device_id, d.device_family)} too slowly (${Number(d.frequency || 0)} Hz): its forces are stopped`,
  "session-started": (d, n) => `${n.app(d.session_id, d.profile)} connected to the device service`,
  "session-stopped": (d, n) => `${n.app(d.session_id, d.profile)} disconnected from the device service`,
  "session-version-mismatch": (d, n) => `${n.app(d.session_id, d.profile)} needs device service ` +
    `${d.required_version || "?"}, this one is ${d.actual_version || "?"}`,
  "navigation-started": (d, n) => `${n.app(d.session_id)} navigates with ${n.device(d.device_id, "torvik")}`,
  "navigation-stopped": (d, n) => `${n.app(d.session_id)} stopped navigating with ${n.device(d.device_id, "torvik")}`,
  "radio-pairing-started": () => "Pairing a wireless grip",
  "radio-pairing-succeeded": (d, n) => (d.device_id ? `${n.device(d.device_id, "sarn_grip")} paired` : "A wireless grip paired"),
  "radio-pairing-failed": (d) => `Pairing a wireless grip failed${d.error && d.error.message ? `: ${d.error.message}` : ""}`,
  "hub-grip-repaired": (d, n) => `The grip is paired again, now with ${n.device(d.device_id, "torvik")}`,
  "hub-motor-driver-released": (d, n) =>
    `${n.device(d.device_id, "torvik")}: ${d.held ? "motor driver still held after its release" : "motor driver released"}`,
};

export function activityText(entry, names) {
  const words = entry && ACTIVITY[entry.name];
  const d = entry && entry.data && typeof entry.data === "object" ? entry.data : null;
  if (!words || !d) return "";
  if (entry.name.startsWith("session-") && QUIET_PROFILES.includes(names.profile(d.session_id, d.profile))) return "";
  return words(d, names, entry);
}

// The list's rows, newest first: what a user would read, a repeat of the
// row before it counted on that row rather than shown again.
export function activityRows(entries, names, shown = 20) {
  const rows = [];
  for (const e of entries || []) {
    const text = activityText(e, names);
    if (!text) continue;
    const last = rows[rows.length - 1];
    if (last && last.text === text) last.count += 1;
    else if (rows.length === shown) break;
    else rows.push({ time: e.time, text, count: 1 });
  }
  return rows;
}

// The namers of an activity list from the device names the page has seen
// and the session profiles.
export function activityNames(known, profiles) {
  const profile = (id, given) => profiles.get(String(id)) || given || "";
  return { device: deviceNamer(known), profile, app: (id, given) => sessionName(profile(id, given)) };
}
