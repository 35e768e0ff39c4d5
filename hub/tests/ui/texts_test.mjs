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

test("device events name their device; others name none", () => {
  const cases = [[{ data: { device_family: "torvik", device_id: "0A3F" } }, "torvik 0A3F"], [{ data: { device_id: "514" } }, "514"],
    [{ data: { session_id: 4 } }, ""], [{ name: "system-rate-report" }, ""], [{ data: { device_id: "" } }, ""]];
  for (const [entry, shown] of cases) assert.equal(texts.deviceOf(entry), shown);
  assert.equal(texts.busyText({ device_id: "0A3F", locked_by: 4, attempted_by: 6 }).split(":")[0],
    "Arm 0A3F is held by session #4");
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
