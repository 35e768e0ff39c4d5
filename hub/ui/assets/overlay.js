// The overlay window: the focused safety card, the way to the other queued
// cards, and what the user can do about the card. The card is all the page
// draws: around it the window shows what lies under it, through the
// desktop's compositor or, without one, through the window's shape, which
// the hub keeps to the card's box.
import { start } from "/assets/page.js";
import { OverlayCards } from "/assets/overlay-cards.js";
import { el } from "/assets/ui.js";

start(null, ["hub-test", "log", "overlay-payload"]);
const hub = window.__KORVA__;
for (const e of [document.documentElement, document.body]) e.style.background = "transparent";

const level = el("span", { id: "overlay-level", class: "level" });
const title = el("h1", { id: "overlay-title" });
const device = el("p", { id: "overlay-device", class: "device" });
const what = el("p", { id: "overlay-what" });
const stage = el("p", { id: "overlay-stage" });
const reason = el("p", { id: "overlay-reason" });
const release = el("button", { id: "overlay-release", type: "button" }, "Release motor driver");
const released = el("p", { id: "overlay-release-answer", class: "answer", role: "status" });
const action = el("section", { id: "overlay-action", "aria-label": "What you can do" },
  el("p", {}, "Make sure nothing is in the arm's way, then release its motor driver."),
  el("div", { class: "row" }, release), released);
const events = el("button", { id: "overlay-events", type: "button" }, "Open activity log");
const dismiss = el("button", { id: "overlay-dismiss", type: "button" }, "Dismiss");
const previous = el("button", { id: "overlay-previous", type: "button", "aria-label": "Previous condition" }, "‹");
const next = el("button", { id: "overlay-next", type: "button", "aria-label": "Next condition" }, "›");
const count = el("span", { id: "overlay-count" });
const queue = el("nav", { id: "overlay-queue", "aria-label": "Safety conditions" }, previous, count, next);
const empty = el("p", { id: "overlay-empty" }, "No safety condition is in force.");
const card = el("main", { id: "overlay-card", class: "card", role: "alert" },
  el("div", { class: "card-head" }, level, title), device, what, stage, reason, action,
  el("div", { class: "foot" }, events, dismiss), queue, empty);
document.getElementById("root").appendChild(card);

// Where no compositor shows through the window's clear ground, the hub shows
// the card alone: it follows the card's box as the card or the window changes size.
let told = "";
const tellBox = () => {
  const b = card.getBoundingClientRect();
  const box = { x: b.left, y: b.top, width: b.width, height: b.height,
    radius: parseFloat(getComputedStyle(card).borderTopLeftRadius) || 0 };
  const text = JSON.stringify(box);
  if (text === told || !b.width || !b.height) return;
  told = text;
  hub.event.emit("overlay-card-drawn", box).catch(() => {});
};
const sizes = new ResizeObserver(tellBox);
sizes.observe(card);
sizes.observe(document.documentElement);

const show = (node, on) => { node.hidden = !on; };

function draw(v) {
  for (const node of card.children) show(node, !v.empty === (node !== empty));
  card.dataset.level = v.empty ? "" : v.level;
  if (v.empty) return;
  level.textContent = v.words.level;
  title.textContent = v.words.title;
  device.textContent = v.words.device;
  what.textContent = v.words.what;
  stage.textContent = v.words.stage;
  reason.textContent = v.words.reason;
  show(stage, !!v.words.stage);
  show(reason, !!v.words.reason);
  show(action, v.actionable);
  show(dismiss, v.actionable);
  release.disabled = v.busy;
  released.textContent = v.busy ? "Releasing…" : v.answer ? v.answer.text : "";
  released.classList.toggle("failed", !!(v.answer && v.answer.failed) && !v.busy);
  show(queue, v.count > 1);
  count.textContent = `Condition ${v.index} of ${v.count}`;
}

const table = await fetch("/assets/translations.json").then((r) => r.json()).catch(() => ({}));
const cards = new OverlayCards(hub, draw, (table && table.overlay) || {});
release.addEventListener("click", () => cards.release());
dismiss.addEventListener("click", () => cards.dismiss());
events.addEventListener("click", () => cards.openEvents());
previous.addEventListener("click", () => cards.focusStep(-1));
next.addEventListener("click", () => cards.focusStep(1));
window.korvaPage.cards = cards.start();
