// The pointing-device settings form worked out from the catalogue: run with
// `node settings_form_test.mjs <path of settings-form.js>`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

// The page's module is plain ES module text served by the hub; loaded as such.
const source = readFileSync(process.argv[process.argv.length - 1], "utf8");
const form = await import(`data:text/javascript,${encodeURIComponent(source)}`);

// A few entries as the hub's catalogue gives them, and a record to fill them from.
const metadata = {
  mousefloorPosition: { min: -0.02, max: 0.1, interval: 0.005, units: "m", category: "basic", description: "Height" },
  deviceKind: { units: "", category: "none", description: "" },
  "gestureTransitionSettings.farBelowFloorDistance": { min: -0.1, max: 0, interval: 0.001, units: "m", category: "none", description: "" },
  "mouseControllerSettings.tapToClickEnabled": { units: "", category: "tapToClick", description: "Tap" },
  "mouseControllerSettings.absoluteMovement": { units: "", category: "dISABLED", description: "BETA" },
  "mouseControllerSettings.scalingFactor": { min: 1000, max: 50000, interval: 100, units: "px/m", category: "mouseMovement", description: "" },
  "idlePosition.x": { min: -0.5, max: 0.5, interval: 0.001, units: "m", category: "idle", description: "" },
  "idlePosition.z": { min: -0.5, max: 0.5, interval: 0.001, units: "m", category: "idle", description: "" },
  "forceSettings.missingFromRecord": { min: 0, max: 1, interval: 0.1, units: "", category: "basic", description: "" },
};
const settings = {
  deviceKind: "torvik",
  mousefloorPosition: 0.03,
  mouseControllerSettings: { tapToClickEnabled: true, absoluteMovement: false, scalingFactor: 5000 },
  gestureTransitionSettings: { farBelowFloorDistance: -0.02 },
  idlePosition: [0.1, -0.1, 0.2],
  forceSettings: { legacyText: "kept" },
};

test("fields come from the catalogue's keys and the record's values, in category order", () => {
  const fields = form.formFields(metadata, settings);
  assert.deepEqual(fields.map((f) => [f.key, f.kind, f.value]), [
    ["mousefloorPosition", "number", 0.03],
    ["mouseControllerSettings.scalingFactor", "number", 5000],
    ["mouseControllerSettings.tapToClickEnabled", "boolean", true],
    ["idlePosition.x", "number", 0.1],
    ["idlePosition.z", "number", 0.2],
    ["mouseControllerSettings.absoluteMovement", "boolean", false],
  ]);
  const floor = fields[0];
  assert.deepEqual([floor.label, floor.min, floor.max, floor.step, floor.units, floor.disabled],
    ["Mousefloor position", -0.02, 0.1, 0.005, "m", false]);
  assert.equal(fields[5].disabled, true);
  assert.deepEqual(form.formFields(null, settings), []);
  assert.deepEqual(form.formFields(metadata, null), []);
});

test("labels are the key's last name in words", () => {
  for (const [key, label] of [
    ["mousefloorPosition", "Mousefloor position"],
    ["mouseControllerSettings.tapTimeWindowMs", "Tap time window ms"],
    ["idlePosition.y", "Idle position y"],
    ["forceSettings.monitorWallStrength", "Monitor wall strength"],
  ]) assert.equal(form.labelOf(key), label, key);
});

test("an entry reads as a value or is refused with its range", () => {
  const [floor] = form.formFields(metadata, settings);
  const tap = form.formFields(metadata, settings)[2];
  for (const [field, entry, want] of [
    [floor, "0.05", { value: 0.05 }],
    [floor, " -0.02 ", { value: -0.02 }],
    [floor, "0.1", { value: 0.1 }],
    [floor, "5", { error: "Mousefloor position: out of range (-0.02 to 0.1 m)" }],
    [floor, "-1", { error: "Mousefloor position: out of range (-0.02 to 0.1 m)" }],
    [floor, "", { error: "Mousefloor position: not a number" }],
    [floor, "abc", { error: "Mousefloor position: not a number" }],
    [floor, "Infinity", { error: "Mousefloor position: not a number" }],
    [tap, true, { value: true }],
    [tap, false, { value: false }],
  ]) assert.deepEqual(form.readField(field, entry), want, `${field.key} ${entry}`);
});

test("the values go into a copy of the record, keys the form does not show kept", () => {
  const out = form.withValues(settings, { mousefloorPosition: 0.05, "idlePosition.z": 0.3,
    "mouseControllerSettings.tapToClickEnabled": false });
  assert.equal(out.mousefloorPosition, 0.05);
  assert.deepEqual(out.idlePosition, [0.1, -0.1, 0.3]);
  assert.equal(out.mouseControllerSettings.tapToClickEnabled, false);
  assert.equal(out.mouseControllerSettings.scalingFactor, 5000);
  assert.equal(out.deviceKind, "torvik");
  assert.equal(out.forceSettings.legacyText, "kept");
  // The loaded record is what a reset or a failed save goes back to.
  assert.equal(settings.mousefloorPosition, 0.03);
  assert.deepEqual(settings.idlePosition, [0.1, -0.1, 0.2]);
});

test("units match the values, and a label does not say its unit twice", () => {
  const catalogue = {
    "mouseControllerSettings.deadZone": { min: 0, max: 0.002, interval: 0.0001, units: "ms", category: "mouseMovement", description: "" },
    "mouseControllerSettings.tapTimeWindowMs": { min: 50, max: 1000, interval: 10, units: "ms", category: "tapToClick", description: "" },
  };
  const record = { mouseControllerSettings: { deadZone: 0.0001, tapTimeWindowMs: 300 } };
  assert.deepEqual(form.formFields(catalogue, record).map((f) => [f.label, f.units]),
    [["Dead zone", "m/s"], ["Tap time window", "ms"]]);
  const [deadZone] = form.formFields(catalogue, record);
  assert.deepEqual(form.readField(deadZone, "1"), { error: "Dead zone: out of range (0 to 0.002 m/s)" });
});

test("categories have titles for the form's groups", () => {
  assert.equal(form.categoryTitle("tapToClick"), "Tap to click");
  assert.equal(form.categoryTitle("somethingNew"), "somethingNew");
});
