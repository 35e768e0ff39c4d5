// The overlay's cards in words and the commands its controls send: run with
// `node overlay_test.mjs <hub/ui/assets> <the service's notification router source> <the arm protocol source>`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [assets, router, protocol] = process.argv.slice(-3);
// A page module as served, its imports of other assets taken from beside it.
const load = (name) => {
  const text = readFileSync(join(assets, name), "utf8")
    .replace(/from "\/assets\/([\w.-]+)"/g, (whole, dep) => `from "${pathToFileURL(join(assets, dep))}"`);
  return import(`data:text/javascript,${encodeURIComponent(text)}`);
};
const { OverlayCards, cardWords, releaseFailureText, releaseText } = await load("overlay-cards.js");
const titles = JSON.parse(readFileSync(join(assets, "translations.json"), "utf8")).overlay;

const arm = (data, more = {}) => ({ key: `0A3F\u001f${data.channel}`, actionable: data.channel === "motor_driver",
  category: "device", level: "error", rev: 1, ...more, data: { device_family: "torvik", device_id: "0A3F", ...data } });

// The safety channels the arm's firmware reports, from the service's own table.
function firmwareChannels() {
  const text = readFileSync(router, "utf8");
  return [...text.matchAll(/\{k_safety, 0x[0-9A-F]+, "([a-z_]+)", false\}/g)].map((m) => m[1]);
}

// The arm's control states, from the service's own names.
function controlStates() {
  const text = readFileSync(protocol, "utf8");
  const body = text.slice(text.indexOf("torvik3_fsm_state_name("), text.indexOf("}", text.indexOf("torvik3_fsm_state_name(")));
  return [...body.matchAll(/return "([a-z_]+)"/g)].map((m) => m[1]);
}

test("every safety channel reads as a title of its own and a sentence, without its internal name", () => {
  const channels = [...firmwareChannels(), "ebrake"];
  assert.ok(channels.includes("spring_limit") && channels.includes("motor_driver"), `the channels are found: ${channels}`);
  const seen = new Set();
  for (const channel of channels) {
    const w = cardWords(arm({ channel }), {}, titles);
    assert.notEqual(w.title, titles.safetyAlert, `${channel} has a title of its own`);
    assert.ok(!seen.has(w.title), `${channel}'s title "${w.title}" is another channel's`);
    seen.add(w.title);
    assert.match(w.what, /^[A-Z][^_]*\barm\b[^_]*\.$/, `${channel} reads "${w.what}"`);
  }
});

test("the emergency brake's control states read in words", () => {
  const states = controlStates();
  assert.ok(states.includes("cursor_ebrake") && states.includes("unknown"), `the states are found: ${states}`);
  for (const state of states) {
    const { stage } = cardWords(arm({ channel: "ebrake", current_stage: "cursor_ebrake", previous_stage: state }), {}, titles);
    assert.match(stage, /^The arm went from [a-z ]+ to the emergency brake\.$/, `${state} reads "${stage}"`);
  }
});

test("a card says its device, level, condition and stage", () => {
  const devices = { arms: [{ id: "0A3F", name: "Sunny Otter", device_type: "torvik3" }],
    grips: [{ id: "514", name: "VaveRode Stylus", device_type: "wireless_sarn_grip" }] };
  const cases = [
    ["the service's spring limit, stages from its tiers",
      arm({ channel: "spring_limit", current_stage: "hard", previous_stage: "guard", current_tier: "error", previous_tier: "info" }),
      { level: "Error", title: "Spring limit reached", device: "Sunny Otter (0A3F) · Torvik3",
        stage: "Stop using the arm until this card goes." }],
    ["the latch reader's motor-driver card",
      arm({ channel: "motor_driver", current_stage: "critical", previous_stage: "normal" }, { level: "critical" }),
      { level: "Critical", title: "Motor driver stopped", stage: "Stop using the arm and check it before you go on." }],
    ["the hub's emergency-brake card",
      arm({ channel: "ebrake", current_stage: "cursor_ebrake", previous_stage: "cursor_position" }),
      { title: "Emergency brake on", stage: "The arm went from cursor position control to the emergency brake." }],
    ["a notification the service does not know, at its highest level",
      arm({ channel: "unknown(0x19)", current_stage: "panic", previous_stage: "panic" }, { level: "panic" }),
      { level: "Panic", title: "Safety alert", what: "The arm reported a safety notification the hub does not know (code 0x19).",
        stage: "Stop using the arm and check it before you go on." }],
    ["a stage coming down, with a reason",
      arm({ channel: "high_velocity", current_stage: "guard", previous_stage: "hard", reason: "speed limit" }),
      { stage: "Nothing to do: the arm carries on.", reason: "Reason: speed limit." }],
    ["a grip the list names", { ...arm({ channel: "power_supply", device_family: "sarn_grip", device_id: "514" }) },
      { device: "VaveRode Stylus (514) · Wireless VaveRode", what: "The grip lost its power supply.", stage: "" }],
    ["a grip's warning", arm({ channel: "high_impulse", device_family: "sarn_grip", current_stage: "warning", previous_stage: "guard" }),
      { stage: "The grip carries on: mind what it is doing." }],
    ["a stage the hub does not know", arm({ channel: "spring_limit", current_stage: "tripped", previous_stage: "normal" }),
      { stage: "The arm reports a stage the hub does not know (\"tripped\"): check it before you go on." }],
    ["an arm the list does not hold yet", arm({ channel: "fold", device_id: "0B00" }),
      { device: "Arm 0B00", title: "Arm folded" }],
  ];
  for (const [name, card, expected] of cases) {
    const words = cardWords(card, devices, titles);
    for (const [k, v] of Object.entries(expected)) assert.equal(words[k], v, `${name}: ${k}`);
  }
});

test("a release's outcome reads in words", () => {
  const cases = [
    [{ status: null, ports: [{ port: 1, held: false, error_code: 0, error: "" }] }, "Released: no motor driver port is held now."],
    [{ status: 2, ports: [] }, "Released: no motor driver port is held now (result code 2)."],
    [{ status: 0, ports: [{ port: 2, held: true, error_code: 3, error: "OVER_CURRENT" }, { port: 3, held: true, error_code: 5, error: "" }] },
      "Still held after the release: port 2 (OVER_CURRENT), port 3 (fault 5)."],
  ];
  for (const [data, shown] of cases) assert.equal(releaseText(data), shown);
  const failures = [
    [{ kind: "unsupported", status: 422, message: "not supported" }, "This arm cannot release its motor driver from the hub."],
    [{ kind: "noAnswer", status: 504, message: "motor-driver release: no answer from device '0A3F'" },
      "The arm did not answer the release: check its cable and power, then try again."],
    [{ kind: "http", status: 500, message: "boom" }, "The release failed (HTTP 500): boom."],
    [{ kind: "http", message: "Service manager not initialized" }, "The release failed: Service manager not initialized."],
    [new Error("Error while fetching response"), "The release failed: The device service does not answer: start it in the Service panel."],
  ];
  for (const [e, shown] of failures) assert.equal(releaseFailureText(e), shown);
});

// The hub as the page reaches it: its answers scripted, its calls recorded.
function fakeHub(answers = {}) {
  const hub = { calls: [], listeners: {} };
  hub.invoke = async (name, args) => {
    hub.calls.push([name, args]);
    const a = answers[name];
    return typeof a === "function" ? a(args) : a === undefined ? null : a;
  };
  hub.event = { listen: async (name, f) => { hub.listeners[name] = f; } };
  hub.emit = (name, payload) => hub.listeners[name](payload);
  hub.sent = (name) => hub.calls.filter(([n]) => n === name).map(([, args]) => args);
  return hub;
}
const settled = () => new Promise((r) => setImmediate(r));

test("the empty state is told to the hub once each time it is drawn", async () => {
  const hub = fakeHub({ get_overlay_data: { items: [], focused: null } });
  const views = [];
  const cards = new OverlayCards(hub, (v) => views.push(v), titles);
  await cards.start();
  assert.equal(views.at(-1).empty, true);
  cards.show();
  assert.equal(hub.sent("dismiss_empty_overlay").length, 1, "drawn twice, told once");
  const plain = arm({ channel: "spring_limit" });
  hub.emit("overlay-payload", { items: [plain], focused: plain.key });
  cards.take({ items: [], focused: null });
  assert.equal(hub.sent("dismiss_empty_overlay").length, 2, "empty again after a card");
});

test("a payload that came while the queue was read is not replaced by the older read", async () => {
  const older = arm({ channel: "spring_limit" }), newer = arm({ channel: "spring_limit" }, { rev: 2, level: "critical" });
  let answer;
  const hub = fakeHub({ get_overlay_data: () => new Promise((r) => { answer = r; }) });
  const views = [];
  const cards = new OverlayCards(hub, (v) => views.push(v), titles);
  const started = cards.start();
  await settled();
  hub.emit("overlay-payload", { items: [newer], focused: newer.key });
  answer({ items: [older], focused: older.key });
  await started;
  assert.equal(views.at(-1).words.level, "Critical");
});

test("dismiss sends the card's key and its rev as now shown, and only for a card that may be dismissed", async () => {
  const hub = fakeHub();
  const cards = new OverlayCards(hub, () => {}, titles);
  const plain = arm({ channel: "spring_limit" }), latched = arm({ channel: "motor_driver" }, { rev: 3 });
  cards.take({ items: [plain], focused: plain.key });
  await cards.dismiss();
  cards.take({ items: [plain, latched], focused: latched.key });
  cards.take({ items: [plain, { ...latched, rev: 5 }], focused: latched.key });
  await cards.dismiss();
  assert.deepEqual(hub.sent("dismiss_overlay_entry"), [{ key: latched.key, rev: 5 }]);
});

test("the neighbouring cards take the focus, round the queue", async () => {
  const hub = fakeHub();
  const views = [];
  const cards = new OverlayCards(hub, (v) => views.push(v), titles);
  const [a, b, c] = ["high_impulse", "spring_limit", "power_supply"].map((channel, i) => arm({ channel }, { rev: i + 1 }));
  cards.take({ items: [a, b, c], focused: c.key });
  assert.deepEqual([views.at(-1).index, views.at(-1).count], [3, 3]);
  await cards.focusStep(1);
  await cards.focusStep(-1);
  assert.deepEqual(hub.sent("focus_overlay_entry"), [{ key: a.key }, { key: b.key }]);
});

test("a release asks for the card's arm and its answer holds until the card changes", async () => {
  const hub = fakeHub({ release_motor_driver: { status: null, ports: [{ port: 1, held: false, error_code: 0, error: "" }] } });
  const views = [];
  const cards = new OverlayCards(hub, (v) => views.push(v), titles);
  const latched = arm({ channel: "motor_driver" }, { rev: 4 });
  cards.take({ items: [latched], focused: latched.key });
  await cards.release();
  assert.deepEqual(hub.sent("release_motor_driver"), [{ deviceId: "0A3F" }]);
  assert.equal(views.at(-1).answer.text, "Released: no motor driver port is held now.");
  cards.take({ items: [latched], focused: latched.key });
  assert.ok(views.at(-1).answer, "the same card re-sent keeps its answer");
  cards.take({ items: [{ ...latched, rev: 6 }], focused: latched.key });
  assert.equal(views.at(-1).answer, null);
});

test("a card names its device once the hub's list has it", async () => {
  const hub = fakeHub({ get_device_extras: JSON.stringify({ devices: [{ id: "0A3F", name: "Sunny Otter", device_type: "torvik3" }], grips: [] }) });
  const views = [];
  const cards = new OverlayCards(hub, (v) => views.push(v), titles);
  const plain = arm({ channel: "spring_limit" });
  cards.take({ items: [plain], focused: plain.key });
  assert.equal(views.at(-1).words.device, "Arm 0A3F");
  await settled();
  assert.equal(views.at(-1).words.device, "Sunny Otter (0A3F) · Torvik3");
});
