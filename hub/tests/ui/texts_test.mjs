// What the main page says instead of the hub's keys and codes: run with
// `node texts_test.mjs <hub/ui/assets> <hub/src>`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";

const [assets, sources] = process.argv.slice(-2);
const load = (name) => import(`data:text/javascript,${encodeURIComponent(readFileSync(join(assets, name), "utf8"))}`);
const texts = await load("texts.js");
const geometry = await load("demo-geometry.js");
const { same } = await load("translations.js");
const table = JSON.parse(readFileSync(join(assets, "translations.json"), "utf8"));

// Every string literal of the hub's sources that the hub hands to the page or
// looks up in the stored table as a key.
function hubKeys() {
  const keys = new Set();
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (/\.(cpp|hpp)$/.test(name)) {
        const text = readFileSync(p, "utf8");
        for (const m of text.matchAll(/"((?:module\.firmware|page\.shortcuts)\.[A-Za-z0-9]+)"/g)) keys.add(m[1]);
        for (const m of text.matchAll(/backend_translation\([^,]+,\s*"([^"]+)"/g)) keys.add(m[1]);
        // The mount bake's notices: {key, English} pairs.
        for (const m of text.matchAll(/\{"(saveWorkspaceToMount[A-Za-z]+)"/g)) keys.add(m[1]);
      }
    }
  };
  walk(sources);
  const notifications = readFileSync(join(sources, "service", "notifications.hpp"), "utf8");
  const list = notifications.slice(notifications.indexOf("keys[] = {"), notifications.indexOf("};", notifications.indexOf("keys[] = {")));
  for (const m of list.matchAll(/"([A-Za-z]+)"/g)) keys.add(m[1]);
  keys.add("welcome");
  const tray = readFileSync(join(sources, "main", "tray.cpp"), "utf8");
  for (const m of tray.matchAll(/\{"[a-z_]+", "([A-Za-z]+)", "[^"]+"\}/g)) keys.add(`tray.${m[1]}`);
  const events = readFileSync(join(sources, "service", "service_events.cpp"), "utf8");
  for (const m of events.matchAll(/\{"[a-z_]+", "([A-Za-z]+)"\}/g)) keys.add(`overlay.${m[1]}`);
  return [...keys];
}

test("the stored table has a text for every key the hub shows or hands to the page", () => {
  const keys = hubKeys();
  for (const must of ["module.firmware.flashing", "page.shortcuts.actionRecenter", "newDevice", "gripRepairedBody", "tray.quit", "firmware.disclaimer",
    "overlay.motorDriver", "saveWorkspaceToMountTitle"])
    assert.ok(keys.includes(must), `the scan of the hub's sources finds ${must}`);
  const missing = keys.filter((k) => typeof texts.lookup(table, k) !== "string" || !texts.lookup(table, k).trim());
  assert.deepEqual(missing, []);
});

test("placeholders of the hub's templates are the ones the hub fills", () => {
  assert.equal(texts.interpolate(texts.lookup(table, "welcome"), { name: "Sunny Otter" }), "Sunny Otter is connected.");
  assert.equal(texts.interpolate(texts.lookup(table, "gripRepairedBody"), { grip: "514", base: "0A3F" }),
    "Grip 514 is now paired with arm 0A3F.");
  assert.equal(texts.interpolate("{{other}} stays", {}), "{{other}} stays");
  assert.equal(texts.interpolate(texts.lookup(table, "goodbye"), { name: "VaveRode Stylus" }),
    "VaveRode Stylus was unplugged or switched off.");
});

test("progress messages read as texts, whether keys or the hub's own words", () => {
  const cases = [["module.firmware.flashing", "Writing the firmware"], ["module.firmware.waitingForBoot",
    "Waiting for the grip's boot loader"], ["Testing firmware", "Testing firmware"], ["module.firmware.notAKeyYet", "Working"]];
  for (const [message, shown] of cases) assert.equal(texts.progressText(table, message), shown, message);
});

test("steps read in words, a failed one with its reason", () => {
  const cases = [
    [{ step: "verify", status: "done" }, "Image check: done"],
    [{ step: "download", status: "active" }, "Download: under way"],
    [{ code: "hex_missing", status: "failed", step: "verify" },
      "Image check: failed (the firmware archive holds no firmware image (.hex file))"],
    [{ step: "stop_service", status: "failed", code: "service_control" },
      "Stopping the device service: failed (the device service could not be switched off the serial ports)"],
  ];
  for (const [s, shown] of cases) assert.equal(texts.stepText(s), shown);
});

test("an update's failure says what went wrong and what the device was left with", () => {
  const arm = (code, fields, recovery = "not_needed", stage = "flash") => ({ stage, error: { code, ...fields }, recovery });
  const cases = [
    [arm("download", { url: "https://fw.test/x", status: 404, detail: "Not Found" }, "not_needed", "download"),
      "Update failed: the firmware could not be downloaded from https://fw.test/x (HTTP 404): Not Found."],
    [arm("download", { url: "https://fw.test/x", status: null, detail: "refused" }),
      "Update failed: the firmware could not be downloaded from https://fw.test/x: refused."],
    [arm("hex_parse", { path: "/tmp/a.hex", detail: "bad line 3" }), "Update failed: the firmware image is damaged: bad line 3."],
    [arm("com_port", { port: "", detail: "Device COM port is unavailable" }),
      "Update failed: the arm's serial port could not be opened: Device COM port is unavailable."],
    [arm("bootloader_timeout", { waited_ms: 20000 }, "boot_failed"),
      "Update failed: the arm's boot loader did not answer within 20 s. Nothing was written, but the arm could not start its firmware again: unplug it and plug it in."],
    [arm("write", { blocks_written: 7, detail: "error writing to Teensy" }, "retry_required"),
      "Update failed: writing the firmware stopped after 7 blocks: error writing to Teensy. The arm may be partly written: run the update again before you unplug it."],
    [arm("loader", { exit_code: 1, detail: "" }, "booted_previous_firmware"),
      "Update failed: the boot loader failed. Nothing was written: the arm runs its previous firmware."],
    [arm("cancelled", {}, "not_needed", "download"), "Update failed: the update was cancelled."],
    ["firmware file hash does not match its contents", "Update failed: firmware file hash does not match its contents"],
  ];
  for (const [e, shown] of cases) assert.equal(texts.firmwareFailureText(e), shown);
  // No code, key or record form reaches the user.
  for (const [e] of cases) assert.doesNotMatch(texts.firmwareFailureText(e), /code=|[a-z]_[a-z]|\{|"/);
});

test("the hub's terse refusals are said plainly", () => {
  assert.match(texts.errorText("Error while fetching response: connection refused"), /^The device service does not answer/);
  assert.match(texts.udevErrorText("No such file or directory"), /^pkexec is not installed/);
  assert.equal(texts.errorText("No such file or directory"), "No such file or directory");
  assert.equal(texts.udevErrorText("pkexec exited with exit status: 126"), "pkexec exited with exit status: 126");
  assert.equal(texts.errorText({ message: "m" }), "m");
});

test("the activity list says what happened in words, by the devices' and applications' names", () => {
  const known = new Map([["0A3F", "Sunny Otter (0A3F)"], ["9029", "VaveRode Stylus (9029)"], ["4660", "Wired VaveRode (4660)"]]);
  const entries = [
    { name: "session-updated", data: { session_id: "12", profile: "co.example::holder", scope: "config.profile" } },
    { name: "session-started", data: { session_id: "12", profile: "default" } },
    { name: "session-updated", data: { session_id: "5", profile: "co.korva.hub::demo-gel", scope: "config.profile" } },
  ];
  const live = [{ session_id: 3, config: { profile: { name: "co.korva.hub::hid" } } }];
  const names = texts.activityNames(known, texts.sessionProfiles(entries, live));
  const cases = [
    [{ name: "device-connected", data: { device_family: "torvik", device_id: "0A3F" } }, "Sunny Otter (0A3F) connected"],
    [{ name: "device-connected", data: { device_family: "sarn_grip", device_id: "4660" } }, "Wired VaveRode (4660) connected"],
    [{ name: "device-disconnected", data: { device_family: "sarn_grip", device_id: "9029" } }, "VaveRode Stylus (9029) disconnected"],
    // Never listed by the page: its kind and id.
    [{ name: "device-connected", data: { device_family: "torvik", device_id: "0B00" } }, "arm 0B00 connected"],
    [{ name: "device-busy", data: { device_id: "0A3F", locked_by: 12, attempted_by: 5 } },
      "Sunny Otter (0A3F) is held by holder (co.example), so Gel demo cannot move it"],
    [{ name: "device-busy", data: { device_id: "0A3F", locked_by: 3, attempted_by: 99 } },
      "Sunny Otter (0A3F) is held by Pointing device, so Unnamed application cannot move it"],
    // A session opens as "default": named by what the log says of it later.
    [{ name: "session-started", data: { session_id: "12", profile: "default" } }, "holder (co.example) connected to the device service"],
    [{ name: "session-stopped", data: { session_id: "5", profile: "co.korva.hub::demo-gel" } }, "Gel demo disconnected from the device service"],
    [{ name: "device-battery-low", data: { device_family: "sarn_grip", device_id: "9029", percentage: 0.2, threshold: 25 } },
      "VaveRode Stylus (9029): battery low (20%), charge it soon"],
    [{ name: "device-calibration-failed", data: { device_family: "torvik", device_id: "0A3F", reason: "pen_asleep" } },
      "Sunny Otter (0A3F): calibration failed, the stylus is asleep"],
    // A safety condition raised and over, at the levels the service gives
    // them; over also at the tier "info", which a cleared one carries.
    [{ name: "device-safety-triggered", level: "error", data: { device_family: "torvik", device_id: "0A3F", safety_channel: "spring_limit",
      current_tier: "error", previous_tier: "info" } }, "Sunny Otter (0A3F): spring limit reached"],
    [{ name: "device-safety-triggered", level: "info", data: { device_family: "torvik", device_id: "0A3F", safety_channel: "spring_limit",
      current_tier: "info", previous_tier: "error" } }, "Sunny Otter (0A3F): spring limit cleared"],
    [{ name: "device-safety-triggered", level: "critical", data: { device_family: "torvik", device_id: "0A3F",
      safety_channel: "motor_driver", current_tier: "critical", previous_tier: "info" } },
      "Sunny Otter (0A3F): motor driver stopped on a fault, its brake holds until it is released"],
    [{ name: "device-safety-triggered", level: "notice", data: { device_family: "torvik", device_id: "0A3F",
      safety_channel: "high_velocity", current_tier: "notice", previous_tier: "warning" } }, "Sunny Otter (0A3F): speed back within its safety settings"],
    [{ name: "device-safety-triggered", level: "warning", data: { device_family: "torvik", device_id: "0A3F",
      safety_channel: "unknown(0x19)", current_tier: "warning", previous_tier: "none" } },
      "Sunny Otter (0A3F): a safety notification the hub does not know (code 0x19) raised"],
    // Without a level (an older log's entry), the tier tells.
    [{ name: "device-safety-triggered", data: { device_family: "torvik", device_id: "0A3F", safety_channel: "spring_limit",
      current_tier: "none", previous_tier: "warning" } }, "Sunny Otter (0A3F): spring limit cleared"],
    // The emergency brake, which the arm reports as a change of its control state.
    [{ name: "device-state-changed", level: "warning", data: { device_family: "torvik", device_id: "0A3F", state_channel: "fsm_state",
      current_state: "cursor_ebrake", previous_state: "cursor_force" } }, "Sunny Otter (0A3F): emergency brake on"],
    [{ name: "device-state-changed", level: "notice", data: { device_family: "torvik", device_id: "0A3F", state_channel: "fsm_state",
      current_state: "cursor_force", previous_state: "cursor_ebrake" } }, "Sunny Otter (0A3F): emergency brake off"],
    [{ name: "device-connection-loop", data: { port: "/dev/ttyACM0", attempts: 5, window_ms: 12000, device_family: "torvik", device_id: "" } },
      "The device on /dev/ttyACM0 keeps losing its connection (5 tries in 12 s): check its cable and port"],
    [{ name: "hub-grip-repaired", category: "system", data: { device_id: "0A3F" } }, "The grip is paired again, now with Sunny Otter (0A3F)"],
    [{ name: "hub-motor-driver-released", category: "device", data: { device_id: "0A3F", held: false } },
      "Sunny Otter (0A3F): motor driver released"],
    [{ name: "hub-motor-driver-released", category: "device", data: { device_id: "0A3F", held: true } },
      "Sunny Otter (0A3F): motor driver still held after its release"],
    // What only the log keeps: rate and tuning reports, engine states, wire and settings notices, the hub's own plumbing.
    [{ name: "session-command-dropped", data: { session_id: "", command: "tick_backpressure", drop_count: 4 },
      message: "4 tick wake-ups dropped in 10000ms - main_loop adaptive cap (current_hz=32000, ceiling_hz=32000)" }, ""],
    [{ name: "session-updated", data: { session_id: "5", profile: "co.korva.hub::demo-gel", scope: "config.basis" } }, ""],
    [{ name: "system-rate-report", data: { min_frequency: 1 } }, ""],
    [{ name: "device-low-control-rate", data: { session_id: "5", device_id: "0A3F", frequency: 300 } }, ""],
    [{ name: "device-state-changed", data: { device_id: "0A3F", state_channel: "fsm_state", current_state: "ready" } }, ""],
    [{ name: "device-state-changed", data: { device_id: "0A3F", state_channel: "fsm_state", current_state: "cursor_force",
      previous_state: "idle" } }, ""],
    [{ name: "device-state-changed", data: { device_id: "0A3F", state_channel: "calibration_lock", current_state: "cursor_ebrake",
      previous_state: "calibration_unlocked" } }, ""],
    [{ name: "yaw-alignment-corrected", data: { device_id: "9029" } }, ""],
    [{ name: "invalid-value", data: { field: "x", reason: "y", context: "z" } }, ""],
    [{ name: "session-started", data: { session_id: "2", profile: "co.korva.hub::pie-grip-stream" } }, ""],
    [{ name: "unparseable", message: "{", data: null }, ""],
    [{ name: "something-new", data: { device_id: "0A3F" } }, ""],
  ];
  for (const [entry, shown] of cases) assert.equal(texts.activityText(entry, names), shown, JSON.stringify(entry));
  // No row reads as an engine's word: event names, session numbers, family words, type words.
  for (const [entry] of cases)
    assert.doesNotMatch(texts.activityText(entry, names), /session #|[a-z]+-[a-z]+-?[a-z]* ·|torvik |sarn_grip|_/);
});

test("the activity list keeps its room for what a user reads, a repeat counted on its row", () => {
  const names = texts.activityNames(new Map([["0A3F", "Sunny Otter (0A3F)"]]), new Map([["12", "co.example::holder"], ["5", "co.korva.hub::demo-gel"]]));
  const busy = (time) => ({ time, name: "device-busy", data: { device_id: "0A3F", locked_by: 12, attempted_by: 5 } });
  const dropped = (time) => ({ time, name: "session-command-dropped", data: { session_id: "", command: "tick_backpressure", drop_count: 3 } });
  // Newest first, as the hub's log holds them: an idle hub's reports between the rows do not push them out.
  const entries = [dropped(60), busy(50), dropped(40), busy(30), busy(20),
    { time: 10, name: "device-connected", data: { device_family: "torvik", device_id: "0A3F" } },
    ...Array.from({ length: 150 }, (_, i) => dropped(9 - i * 0.01))];
  assert.deepEqual(texts.activityRows(entries, names), [
    { time: 50, text: "Sunny Otter (0A3F) is held by holder (co.example), so Gel demo cannot move it", count: 3 },
    { time: 10, text: "Sunny Otter (0A3F) connected", count: 1 }]);
  const many = Array.from({ length: 30 }, (_, i) => ({ time: 100 - i, name: "device-connected", data: { device_family: "torvik", device_id: `0B${i}` } }));
  assert.equal(texts.activityRows(many, names, 20).length, 20);
  assert.equal(texts.activityRows(many, names, 20)[0].text, "arm 0B0 connected");
});

test("the Devices panel says an arm's control state as a short phrase, never its name", () => {
  const cases = [["idle", "", "connected"], ["cursor_ebrake", "Gel demo", "emergency brake on"],
    ["cursor_force", "Gel demo", "driven by Gel demo"], ["joint_position", "holder (co.example)", "driven by holder (co.example)"],
    ["cursor_position", "", "in use"], ["calibrating", "", "waiting for calibration"], ["setup", "", "starting up"],
    ["return_to_home", "", "returning to its home position"], ["home", "", "at its home position"], ["error", "", "stopped on an error"],
    // What the service names "unknown", and what no arm reports yet.
    ["unknown", "", "in a state the hub does not know"], ["0x49", "", "in a state the hub does not know"],
    ["constructor", "", "in a state the hub does not know"]];
  for (const [state, driver, shown] of cases) assert.equal(texts.armStateText(state, driver), shown, state);
});

test("the Devices panel says a device's state as the service lists it now, and names a driver only when it is the only one", () => {
  const arm = (fsm, inUse) => ({ device_id: "0A3F", state: fsm === undefined ? {} : { fsm_state: fsm }, status: { in_use: inUse } });
  const states = [[arm("idle", false), "Gel demo", "connected"], [arm("idle", true), "Gel demo", "driven by Gel demo"],
    [arm("idle", true), "", "in use"],
    // The arm's own word for a driven state outlasts what drove it.
    [arm("cursor_force", false), "Pointing device", "connected"], [arm("cursor_force", true), "", "in use"],
    // What the arm says of itself comes first.
    [arm("cursor_ebrake", true), "Gel demo", "emergency brake on"], [arm("unknown", false), "", "in a state the hub does not know"],
    [arm("calibrating", false), "", "waiting for calibration"],
    // A service that lists no control state, and an arm it does not list.
    [arm(undefined, true), "", "in use"], [null, "", "connected"]];
  for (const [record, driver, shown] of states) assert.equal(texts.listedArmState(record, driver), shown, JSON.stringify(record));
  assert.equal(texts.listedGripState({ device_id: "9029", status: { connected: true, awake: false, ready: true } }), "asleep");
  assert.equal(texts.listedGripState({ device_id: "9029", status: { connected: true, awake: true, ready: true } }), "connected");
  assert.equal(texts.listedGripState({ device_id: "4660", status: { error: 0, ready: true } }), "connected");

  const pairOn = (id) => ({ haptic_device: { id, kind: "torvik3" }, pointer_device: { id: "9029", kind: "wireless_sarn_grip" } });
  const session = (profile) => ({ session_id: 7, profile_name: profile });
  const holders = [[pairOn("0A3F"), [], "Pointing device"], [null, [session("co.korva.hub::demo-gel")], "Gel demo"],
    [pairOn("0B00"), [session("co.korva.hub::demo-gel")], "Gel demo"],
    // Another application connected while the pointing device drives: either may hold the arm.
    [pairOn("0A3F"), [session("default")], ""], [null, [session("co.example::holder"), session("co.korva.hub::demo-gel")], ""],
    [null, [], ""], [pairOn("0A3F"), null, ""]];
  for (const [pair, sessions, named] of holders) assert.equal(texts.armHolder("0A3F", pair, sessions), named, JSON.stringify([pair, sessions]));
});

test("a motor driver is latched while the service lists a port of it held", () => {
  const listing = { torvik3: [{ device_id: "0A3F", status: { safety: { motor_driver: { ports: [{ port: 1, held: false }, { port: 2, held: true }] } } } },
    { device_id: "0B00", status: { safety: { motor_driver: { ports: [{ port: 1, held: false }] } } } }, { device_id: "0C00", status: {} }],
    sarn_grip: [{ device_id: 4660 }] };
  assert.deepEqual(["0A3F", "0B00", "0C00", "0D00"].map((id) => texts.motorDriverHeld(texts.listingRecord(listing, id))),
    [true, false, false, false]);
  assert.equal(texts.listingRecord(listing, "4660"), listing.sarn_grip[0]);
});

test("every device of the service's listing is listed, a wired grip named as its model", () => {
  const extras = { devices: [{ id: "0A3F", name: "Sunny Otter", device_type: "torvik3x" }],
    grips: [{ id: "9029", name: "VaveRode Stylus", device_type: "wireless_sarn_grip" }] };
  const listing = { session_id: 0, torvik3: [{ device_id: "0A3F", config: {} }], sarn_grip: [{ device_id: "4660", config: { type: "sarn_grip" } }],
    wireless_sarn_grip: [{ device_id: "9029" }], custom_sarn_grip: [] };
  const cases = [
    [extras, listing, { arms: extras.devices, grips: [...extras.grips, { id: "4660", name: "Wired VaveRode", device_type: "sarn_grip" }] }],
    // The listing unread (or one of another service): the hub's list as it is.
    [extras, null, { arms: extras.devices, grips: extras.grips }],
    [{ devices: [], grips: [] }, { sarn_grip: [{ device_id: 4661 }] }, { arms: [], grips: [{ id: "4661", name: "Wired VaveRode", device_type: "sarn_grip" }] }],
    // A grip the hub lists already is not listed twice.
    [{ devices: [], grips: [{ id: "4660", name: "Custom VaveRode", device_type: "custom_sarn_grip" }] }, { sarn_grip: [{ device_id: "4660" }] },
      { arms: [], grips: [{ id: "4660", name: "Custom VaveRode", device_type: "custom_sarn_grip" }] }],
  ];
  for (const [e, l, want] of cases) assert.deepEqual(texts.listedDevices(e, l), want, JSON.stringify(l));
  assert.equal(texts.deviceTypeText("sarn_grip"), "Wired VaveRode");
});

test("what asks or refuses says what it concerns by name, and what will happen", () => {
  assert.equal(texts.saveQuestion("Sunny Otter (0A3F)", "Right-handed · home return off · gravity compensation off"),
    "Save the settings of arm Sunny Otter (0A3F) into its memory? This writes these settings (Right-handed · home return off · " +
    "gravity compensation off) into the arm, which keeps them after it is unplugged and starts with them every time.");
  assert.match(texts.saveQuestion("Sunny Otter (0A3F)", ""), /writes its handedness, home return and gravity compensation into the arm, which keeps them after it is unplugged/);
  const refusal = texts.busyText("Sunny Otter (0A3F)", "holder (co.example)");
  assert.equal(refusal, "Sunny Otter (0A3F) is held by holder (co.example): the demo cannot move it. " +
    "It starts by itself once the arm is free: close holder (co.example) or end its session.");
  assert.doesNotMatch(refusal, /session #|start the demo again/);
});

test("the cube stays inside the canvas however it turns", () => {
  const half = 0.375, scale = geometry.cubeScale(half);
  let worst = 0;
  for (let i = 0; i < 2000; i++) {
    const q = [Math.sin(i * 1.3), Math.cos(i * 0.7), Math.sin(i * 2.9), Math.cos(i * 0.31)];
    const n = Math.hypot(...q);
    for (let c = 0; c < 8; c++) {
      const p = geometry.rotate(q.map((v) => v / n), [c & 1 ? half : -half, c & 2 ? half : -half, c & 4 ? half : -half]);
      const [u, v] = geometry.toCanvas(...p, scale);
      worst = Math.max(worst, -u, u - geometry.W, -v, v - geometry.H);
    }
  }
  assert.ok(worst <= 0, `a corner ${worst.toFixed(1)} px outside the canvas`);
  // Not needlessly small either: the cube fills most of the canvas height.
  assert.ok(2 * 1.5 * Math.sqrt(3) * half * scale > 0.9 * geometry.H);
});

test("stored translations compare by content, not by member order", () => {
  assert.ok(same({ a: 1, b: { c: "x", d: [1, 2] } }, { b: { d: [1, 2], c: "x" }, a: 1 }));
  for (const other of [{ a: 1 }, { a: 1, b: { c: "y", d: [1, 2] } }, { a: 1, b: { c: "x", d: [2, 1] } }, null, []])
    assert.ok(!same({ a: 1, b: { c: "x", d: [1, 2] } }, other), JSON.stringify(other));
});

test("devices, the pair and its state read by name and in words", () => {
  const arms = [{ id: "0A3F", name: "Sunny Otter", device_type: "torvik3x" }];
  const grips = [{ id: "9029", name: "VaveRode Stylus", device_type: "wireless_sarn_grip" }];
  for (const [type, shown] of [["torvik3", "Torvik3"], ["torvik3x", "Torvik3X"], ["pellan", "Pellan"],
    ["wireless_sarn_grip", "Wireless VaveRode"], ["tamo", "Wireless VaveRode"], ["custom_sarn_grip", "Custom VaveRode"],
    ["Unknown", "Unknown"], ["some_new_kind", "some new kind"]]) assert.equal(texts.deviceTypeText(type), shown, type);
  const pair = { haptic_device: { id: "0A3F", kind: "torvik3x" }, pointer_device: { id: "9029", kind: "wireless_sarn_grip" } };
  assert.equal(texts.pairText(pair, "", arms, grips), "In use: arm Sunny Otter (0A3F) with grip VaveRode Stylus (9029)");
  // Not listed (yet): by its id.
  assert.equal(texts.pairText(pair, "", [], []), "In use: arm 0A3F with grip 9029");
  assert.equal(texts.pairText(null, "the arm is not connected", arms, grips),
    "Stopped: the arm is not connected. The pointing device resumes when the service and its devices are back.");
  assert.equal(texts.pairText(null, "", arms, grips), "No pointing device");
  for (const [state, shown] of [[{ mouse_x: 640.4, mouse_y: 511.6, sm_gesture: "Move" }, "Pointer at 640, 512 · moving the pointer"],
    [{ mouse_x: 1, mouse_y: 2, sm_gesture: "None" }, "Pointer at 1, 2 · pen lifted"],
    [{ mouse_x: 1, mouse_y: 2, sm_gesture: "MovingToIdle" }, "Pointer at 1, 2 · returning to its rest position"],
    [{ mouse_x: 1, mouse_y: 2, sm_gesture: "SomethingNew" }, "Pointer at 1, 2"], [null, ""]])
    assert.equal(texts.pointerText(state), shown, JSON.stringify(state));
});

test("sessions read as what they are", () => {
  for (const [profile, shown] of [["co.korva.hub::demo-gel", "Gel demo"], ["co.korva.hub::demo-cube", "Cube demo"],
    ["co.korva.hub::demo-gamepad", "Gamepad demo"], ["co.korva.hub::hid", "Pointing device"], ["co.korva.hub::other", "Korva Hub"],
    ["com.geomagic.freeform", "Zuvarave"], ["com.geomagic.freeform:2.1", "Zuvarave"], ["co.example::holder", "holder (co.example)"],
    ["default", "Unnamed application"], ["", "Unnamed application"], ["plain", "plain"]])
    assert.equal(texts.sessionName(profile), shown, profile);
});

test("bindings read as what they do, their trigger and why they do nothing", () => {
  const statuses = [{ bindingId: "default-quick-actions-grip-c", source: "pie", state: "gated" },
    { bindingId: "default-clutch", source: "shortcuts", state: "gated" }, { bindingId: "default-recenter", source: "shortcuts", state: "active" }];
  const cases = [
    [texts.bindingText(texts.menuText("quick-actions"), { type: "vaveRodeButton", button: "c" }, true,
      texts.bindingState(statuses, "default-quick-actions-grip-c", "pie")),
    "Quick actions menu — grip button C — not armed: the experiments preference is off"],
    [texts.bindingText("Clutch navigation", texts.shortcutTrigger({ accelerator: "Alt+C", trigger: { type: "keyboard", accelerator: "Alt+C" } }),
      true, texts.bindingState(statuses, "default-clutch", "shortcuts")),
    "Clutch navigation — keys Alt+C — not armed: it waits for a Zuvarave session"],
    [texts.bindingText("Recenter", texts.shortcutTrigger({ accelerator: "",
      trigger: { type: "gesture", gesture: { kind: "multiTap", button: "c", count: 2, windowMs: 350 } } }), true,
    texts.bindingState(statuses, "default-recenter", "shortcuts")), "Recenter — double tap of grip button C"],
    // A shortcut without a trigger of its own is a keyboard one on its accelerator, or none.
    [texts.bindingText("Recenter", texts.shortcutTrigger({ accelerator: "Alt+R" }), true, ""), "Recenter — keys Alt+R"],
    [texts.bindingText("Recenter", texts.shortcutTrigger({ accelerator: "" }), true, ""), "Recenter — no trigger"],
    [texts.bindingText(texts.menuText("my-own_menu"), { type: "gesture", gesture: { kind: "multiTap", button: "b", count: 3 } },
      false, "not armed"), "My own menu menu — triple tap of grip button B (off)"],
  ];
  for (const [shown, want] of cases) assert.equal(shown, want);
});
