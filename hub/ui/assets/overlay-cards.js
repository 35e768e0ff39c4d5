// The overlay's safety cards: what a card says in words, and what the
// overlay's controls ask of the hub. No DOM here, so that it can be checked
// on its own; overlay.js draws what `view()` describes.
import { deviceLabel, deviceTypeText, errorText } from "/assets/texts.js";

const LEVELS = { notice: "Notice", info: "Info", warning: "Warning", error: "Error", critical: "Critical", panic: "Panic" };

// A safety channel: the key of its title in the "overlay" texts, and what it
// means, said of the device ("arm" or "grip").
const CHANNELS = {
  high_impulse: ["highImpulse", (d) => `The ${d} detected a sudden impact.`],
  high_velocity: ["highVelocity", (d) => `The ${d} moved faster than its safety settings allow.`],
  unwanted_vibration: ["unwantedVibration", (d) => `The ${d} detected a vibration it did not expect.`],
  constant_force: ["constantForce", (d) => `A force pressed on the ${d} for too long.`],
  fold: ["folded", (d) => `The ${d} is folded: its force is off.`],
  spring_limit: ["springLimit", (d) => `The ${d} reached the limit of its spring.`],
  power_supply: ["powerSupply", (d) => `The ${d} lost its power supply.`],
  motor_driver: ["motorDriver", (d) => `The ${d}'s motor driver stopped on a fault: its brake holds until it is released.`],
  ebrake: ["ebrake", (d) => `The ${d}'s emergency brake is on: it holds the pen still.`],
};
CHANNELS.folded = CHANNELS.fold;

// What each stage the hub derives from the severity tiers means for the
// user: whether to go on, and what to do.
const check = (d) => `Stop using the ${d} and check it before you go on.`;
const STAGES = {
  normal: () => "The condition is over.",
  guard: (d) => `Nothing to do: the ${d} carries on.`,
  warning: (d) => `The ${d} carries on: mind what it is doing.`,
  hard: (d) => `Stop using the ${d} until this card goes.`,
  critical: check,
  panic: check,
  fatal: check,
};

// The arm's control states, which the emergency-brake card carries as its stages.
const CONTROL = {
  idle: "idle", calibrating: "waiting for calibration", setup: "in setup", joint_force: "joint force control",
  joint_position: "joint position control", cursor_force: "cursor force control",
  cursor_position: "cursor position control", return_to_home: "returning home", home: "at home",
  cursor_ebrake: "the emergency brake", error: "an error state", unknown: "an unknown state",
};

const spaced = (word) => String(word).replace(/_/g, " ");

function what(channel, thing) {
  const known = CHANNELS[channel];
  if (known) return known[1](thing);
  const code = /^unknown\((0x[0-9A-Fa-f]+)\)$/.exec(channel);
  if (code) return `The ${thing} reported a safety notification the hub does not know (code ${code[1]}).`;
  return channel ? `The ${thing} reported the safety condition "${spaced(channel)}".` : `The ${thing} reported a safety condition.`;
}

function stageSentence(d, thing) {
  const now = d.current_stage || "", before = d.previous_stage || "";
  if (d.channel === "ebrake") {
    const control = (s) => CONTROL[s] || spaced(s);
    if (!now) return "";
    return before ? `The ${thing} went from ${control(before)} to ${control(now)}.` : `The ${thing} is in ${control(now)}.`;
  }
  if (!now) return "";
  if (Object.prototype.hasOwnProperty.call(STAGES, now)) return STAGES[now](thing);
  return `The ${thing} reports a stage the hub does not know ("${spaced(now)}"): check it before you go on.`;
}

// The words of one card: `devices` is the hub's device list (arms, grips),
// `titles` the "overlay" texts of the translations table.
export function cardWords(card, devices = {}, titles = {}) {
  const d = (card && card.data) || {};
  const grip = d.device_family === "sarn_grip";
  const thing = grip ? "grip" : "arm";
  const list = (grip ? devices.grips : devices.arms) || [];
  const listed = list.find((x) => x && x.id === d.device_id);
  const id = d.device_id === undefined || d.device_id === null ? "" : String(d.device_id);
  // As the Devices panel lists it: name, id and type.
  const device = listed ? `${deviceLabel(list, id)} · ${deviceTypeText(listed.device_type)}`
    : `${grip ? "Grip" : "Arm"} ${id}`.trim();
  const level = String((card && card.level) || "");
  const known = CHANNELS[d.channel];
  return {
    level: LEVELS[level] || (level ? level.charAt(0).toUpperCase() + level.slice(1) : "Safety"),
    title: (known && titles[known[0]]) || titles.safetyAlert || "Safety alert",
    device,
    what: what(d.channel, thing),
    stage: stageSentence(d, thing),
    reason: d.reason ? `Reason: ${d.reason}.` : "",
  };
}

// What a release answered: the ports still held, or none.
export function releaseText(data) {
  const ports = (data && Array.isArray(data.ports)) ? data.ports : [];
  const held = ports.filter((p) => p && p.held);
  const code = data && typeof data.status === "number" && data.status !== 0 ? ` (result code ${data.status})` : "";
  if (!held.length) return `Released: no motor driver port is held now${code}.`;
  const fault = (p) => (p.error ? ` (${p.error})` : p.error_code ? ` (fault ${p.error_code})` : "");
  return `Still held after the release: ${held.map((p) => `port ${p.port}${fault(p)}`).join(", ")}${code}.`;
}

// Why a release failed: the hub's error record, or its text.
export function releaseFailureText(e) {
  if (e && typeof e === "object" && typeof e.kind === "string") {
    const message = typeof e.message === "string" && e.message ? e.message : "";
    if (e.kind === "unsupported") return "This arm cannot release its motor driver from the hub.";
    if (e.kind === "noAnswer") return "The arm did not answer the release: check its cable and power, then try again.";
    const status = typeof e.status === "number" ? ` (HTTP ${e.status})` : "";
    return `The release failed${status}${message ? `: ${message}` : ""}.`;
  }
  return `The release failed: ${errorText(e)}`;
}

// The overlay's queue as the hub sends it, and the commands of its controls.
// `draw(view)` is called on every change.
export class OverlayCards {
  constructor(hub, draw, titles = {}) {
    this.hub = hub;
    this.draw = draw;
    this.titles = titles;
    this.items = [];
    this.focused = null;
    this.devices = { arms: [], grips: [] };
    this.answers = new Map();  // card key -> {rev, text, failed}
    this.told = false;  // the hub knows the empty state is drawn
    this.busy = false;
  }

  // Follows the hub's payloads, then reads the queue unless one came first.
  async start() {
    let heard = false;
    await this.hub.event.listen("overlay-payload", (s) => { heard = true; this.take(s); });
    const snapshot = await this.hub.invoke("get_overlay_data", {}).catch(() => null);
    if (!heard) this.take(snapshot);
  }

  take(snapshot) {
    this.items = snapshot && Array.isArray(snapshot.items) ? snapshot.items : [];
    this.focused = snapshot && typeof snapshot.focused === "string" ? snapshot.focused : null;
    if (this.items.length) this.told = false;
    for (const key of [...this.answers.keys()])
      if (!this.items.some((c) => c.key === key && c.rev === this.answers.get(key).rev)) this.answers.delete(key);
    this.show();
    if (this.items.some((c) => !this.listed(c))) this.readDevices();
  }

  listed(card) {
    const d = card.data || {};
    return [...this.devices.arms, ...this.devices.grips].some((x) => x && x.id === d.device_id);
  }

  async readDevices() {
    try {
      const text = await this.hub.invoke("get_device_extras", {});
      const list = typeof text === "string" ? JSON.parse(text) : text;
      this.devices = { arms: (list && list.devices) || [], grips: (list && list.grips) || [] };
      this.show();
    } catch (e) {
      // The card names the device by its id until the list can be read.
    }
  }

  card() {
    return this.items.find((c) => c.key === this.focused) || this.items[0] || null;
  }

  view() {
    const card = this.card();
    if (!card) return { empty: true };
    const answer = this.answers.get(card.key);
    return {
      empty: false,
      count: this.items.length,
      index: this.items.indexOf(card) + 1,
      words: cardWords(card, this.devices, this.titles),
      level: String(card.level || ""),
      actionable: card.actionable === true,
      answer: answer && answer.rev === card.rev ? answer : null,
      busy: this.busy,
    };
  }

  show() {
    const v = this.view();
    this.draw(v);
    if (v.empty && !this.told) {
      this.told = true;
      this.hub.invoke("dismiss_empty_overlay", {}).catch(() => {});
    }
  }

  // The neighbouring card, `step` places on, takes the focus.
  focusStep(step) {
    const card = this.card();
    const n = this.items.length;
    if (!card || n < 2) return Promise.resolve();
    const next = this.items[(this.items.indexOf(card) + step + n) % n];
    return this.hub.invoke("focus_overlay_entry", { key: next.key }).catch(() => {});
  }

  // Dismisses the card as shown: one that changed meanwhile stays.
  dismiss() {
    const card = this.card();
    if (!card || !card.actionable) return Promise.resolve();
    return this.hub.invoke("dismiss_overlay_entry", { key: card.key, rev: card.rev }).catch(() => {});
  }

  async release() {
    const card = this.card();
    if (!card || !card.actionable || this.busy) return;
    this.busy = true;
    this.show();
    let answer;
    try {
      answer = { rev: card.rev, text: releaseText(await this.hub.invoke("release_motor_driver", { deviceId: card.data.device_id })) };
    } catch (e) {
      answer = { rev: card.rev, text: releaseFailureText(e), failed: true };
    }
    this.busy = false;
    this.answers.set(card.key, answer);
    this.show();
  }

  openEvents() {
    return this.hub.invoke("open_main_to_events", {}).catch(() => {});
  }
}
