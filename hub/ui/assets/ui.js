// The pieces every panel of the main page is made of. Every control has an
// answer line beside it that shows what the hub answered.
import { errorText, listedDevices } from "/assets/texts.js";

export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "class") node.className = v;
    else if (k in node && typeof v !== "string") node[k] = v;
    else node.setAttribute(k, v);
  }
  node.append(...children);
  return node;
}

export function panel(id, title) {
  const heading = el("h2", { id: `${id}-title` }, title);
  return el("section", { id, class: "panel", "aria-labelledby": heading.id }, heading);
}

// The answer line of a control: the hub's text on failure, a short word on success.
export function answer(id) { return el("span", { id, class: "answer", role: "status", "aria-live": "polite" }); }

export function fail(line, e, words = errorText) {
  line.textContent = words(e);
  line.classList.add("failed");
}

// An answer holds for the state it answered, the first one shown after it:
// once the panel shows another, the answer is old news and goes.
export function settle(line, state) {
  if (!line.textContent) return;
  const now = String(state);
  if (line.dataset.answered === undefined) line.dataset.answered = now;
  else if (line.dataset.answered !== now) {
    line.textContent = "";
    line.classList.remove("failed");
    delete line.dataset.answered;
  }
}

// Runs a command from a control: the control waits while it runs, and its
// answer line shows the outcome.
export async function run(control, line, call, ok = "done", words = errorText) {
  control.disabled = true;
  line.textContent = "";
  line.classList.remove("failed");
  delete line.dataset.answered;
  try {
    const value = await call();
    line.textContent = typeof ok === "function" ? ok(value) : ok;
    return value;
  } catch (e) {
    fail(line, e, words);
    return undefined;
  } finally {
    control.disabled = false;
  }
}

export function button(id, label, onClick) {
  const b = el("button", { id, type: "button" }, label);
  b.addEventListener("click", onClick);
  return b;
}

export function labelled(control, text) {
  return el("label", { for: control.id }, text, " ", control);
}

// A label and its control on a row of their own, the control in a column
// of fixed width, so that what it lists never moves what is beside it.
export function formRow(control, text) {
  return el("div", { class: "form-row" }, el("label", { for: control.id }, text), control);
}

export function fillSelect(select, items, text) {
  const chosen = select.value;
  const ids = items.map((i) => i.id);
  if (ids.join("\n") === [...select.options].map((o) => o.value).join("\n")) return;
  select.replaceChildren(...items.map((i) => el("option", { value: i.id }, text(i))));
  select.value = ids.includes(chosen) ? chosen : (ids[0] || "");
}

// The devices the service lists, asked again on every device event and
// every two seconds; the panels that show them are told when they change,
// and on every read (`onLoad`), which holds what the service says of each
// device now (`listing`: their states, a motor driver latched). The hub's
// list names them; the service's own listing adds what that list leaves out
// (a wired grip), kept as it was when the listing cannot be read. `pointer`
// holds the grips the pointing device can use: the hub's list, whose grips
// are those the pointing device reads, the wireless and custom ones.
export function deviceList(hub) {
  const devices = { arms: [], grips: [], pointer: [], listing: null, onChange: [], onError: [], onLoad: [] };
  let last = "";
  // Reads overlap: one that started before the last one shown is old news.
  let asked = 0, shown = 0;
  const refresh = async () => {
    const mine = ++asked;
    try {
      const text = await hub.invoke("get_device_extras", {});
      const extras = typeof text === "string" ? JSON.parse(text) : text;
      const listing = await serviceGet(hub, "/3.1/devices?experimental=true").catch(() => devices.listing);
      if (mine < shown) return;
      shown = mine;
      const list = listedDevices(extras, listing);
      const pointer = (extras && extras.grips) || [];
      const now = JSON.stringify([list, pointer]);
      const changed = now !== last;
      last = now;
      Object.assign(devices, { listing, arms: list.arms, grips: list.grips, pointer });
      devices.onLoad.forEach((f) => f());
      if (!changed) return;
    } catch (e) {
      if (mine < shown) return;
      shown = mine;
      devices.onError.forEach((f) => f(e));
      if (last === "") return;
      last = "";
      Object.assign(devices, { listing: null, arms: [], grips: [], pointer: [] });
    }
    devices.onChange.forEach((f) => f());
  };
  devices.refresh = refresh;
  // After something the user did: what any read still under way says is
  // from before it.
  devices.reread = () => {
    shown = asked + 1;
    return refresh();
  };
  // Once for a burst of events.
  let pending = false;
  devices.soon = () => {
    if (pending) return;
    pending = true;
    setTimeout(() => { pending = false; refresh(); }, 250);
  };
  for (const name of ["device-connected", "device-disconnected"]) hub.event.listen(name, refresh);
  setInterval(refresh, 2000);
  return devices;
}

// A question asked before something lasting is written: its words, the
// button that goes ahead and Cancel. `ask(words)` shows it and answers
// whether the user went ahead.
export function question(id, go) {
  const text = el("p", { id: `${id}-question` });
  const yes = el("button", { id: `${id}-confirm-yes`, type: "button" }, go);
  const no = el("button", { id: `${id}-confirm-no`, type: "button" }, "Cancel");
  const node = el("div", { id: `${id}-confirm`, class: "confirm", role: "alertdialog", "aria-labelledby": text.id, hidden: "" },
    text, el("div", { class: "row" }, yes, no));
  const ask = (words) => new Promise((resolve) => {
    text.textContent = words;
    node.hidden = false;
    const done = (answer) => () => { node.hidden = true; yes.onclick = no.onclick = null; resolve(answer); };
    yes.onclick = done(true);
    no.onclick = done(false);
    yes.focus();
  });
  return { node, ask };
}

// The service's HTTP address, for the reads the hub has no command for.
export async function serviceUrl(hub, path) {
  const s = await hub.invoke("get_service_status", {});
  const ports = s && Array.isArray(s.ports) ? s.ports : [];
  if (!s || !s.online || !ports.length) throw "The device service is not running";
  return `http://127.0.0.1:${ports[0]}${path}`;
}

export async function serviceGet(hub, path) {
  const reply = await fetch(await serviceUrl(hub, path));
  const body = await reply.json();
  if (body && typeof body === "object" && "ok" in body && "data" in body) {
    if (!body.ok) throw body.error || `HTTP ${reply.status}`;
    return body.data;
  }
  if (!reply.ok) throw `HTTP ${reply.status}`;
  return body;
}
