// The main page's panels: the service, the devices, the pointing device,
// safety, the quick actions and shortcuts, and the activity log. Every
// control has an answer line beside it that shows what the hub answered.
import { formFields, readField, withValues, categoryTitle } from "/assets/settings-form.js";

export function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return JSON.stringify(e);
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "class") node.className = v;
    else if (k in node && typeof v !== "string") node[k] = v;
    else node.setAttribute(k, v);
  }
  node.append(...children);
  return node;
}

function panel(id, title) {
  const heading = el("h2", { id: `${id}-title` }, title);
  return el("section", { id, class: "panel", "aria-labelledby": heading.id }, heading);
}

// The answer line of a control: the hub's text on failure, a short word on success.
function answer(id) { return el("span", { id, class: "answer", role: "status", "aria-live": "polite" }); }

// Runs a command from a control: the control waits while it runs, and its
// answer line shows the outcome.
async function run(control, line, call, ok = "done") {
  control.disabled = true;
  line.textContent = "";
  line.classList.remove("failed");
  try {
    const value = await call();
    line.textContent = typeof ok === "function" ? ok(value) : ok;
    return value;
  } catch (e) {
    line.textContent = errorText(e);
    line.classList.add("failed");
    return undefined;
  } finally {
    control.disabled = false;
  }
}

function button(id, label, onClick) {
  const b = el("button", { id, type: "button" }, label);
  b.addEventListener("click", onClick);
  return b;
}

function labelled(control, text) {
  return el("label", { for: control.id }, text, " ", control);
}

function fillSelect(select, items, text) {
  const chosen = select.value;
  const ids = items.map((i) => i.id);
  if (ids.join("\n") === [...select.options].map((o) => o.value).join("\n")) return;
  select.replaceChildren(...items.map((i) => el("option", { value: i.id }, text(i))));
  select.value = ids.includes(chosen) ? chosen : (ids[0] || "");
}

// ---- service --------------------------------------------------------------

function servicePanel(hub, changed) {
  const p = panel("service", "Service");
  const state = el("p", { id: "service-state" }, "Asking the hub…");
  const line = answer("service-answer");
  const show = (s) => {
    if (!s || typeof s !== "object") return;
    const ports = Array.isArray(s.ports) ? s.ports : [];
    state.textContent = [s.online ? "Online" : "Offline", s.version ? `version ${s.version}` : "",
      s.embedded ? "embedded" : "external",
      ports.length === 3 ? `ports: HTTP ${ports[0]}, sessions ${ports[1]}, events ${ports[2]}` : ""]
      .filter(Boolean).join(" · ");
    state.dataset.online = s.online ? "true" : "false";
    changed();
  };
  const refresh = () => hub.invoke("get_service_status", {}).then(show, (e) => { state.textContent = errorText(e); });
  const manage = (action) => (e) =>
    run(e.currentTarget, line, () => hub.invoke("manage_service", { action })).then(refresh);
  p.append(state, el("div", { class: "row" }, button("service-start", "Start service", manage("start")),
    button("service-stop", "Stop service", manage("stop")), line));
  hub.event.listen("service-status-update", show);
  refresh();
  return p;
}

// ---- devices --------------------------------------------------------------

function armControls(hub, arm) {
  const id = arm.id;
  const row = el("div", { class: "arm-controls", id: `arm-${id}` });
  const config = (label, key, command, args, ok) => {
    const line = answer(`arm-${id}-${key}-answer`);
    const b = button(`arm-${id}-${key}`, label, (e) => run(e.currentTarget, line, () => hub.invoke(command, args()), ok));
    return el("span", { class: "control" }, b, line);
  };
  const weight = el("input", { id: `arm-${id}-tool-weight`, type: "number", min: "0", max: "1000", step: "1", value: "0" });
  const gravity = el("input", { id: `arm-${id}-gravity-on`, type: "checkbox" });
  row.append(
    config("Left-handed", "left", "set_handedness", () => ({ deviceId: id, handedness: "left" })),
    config("Right-handed", "right", "set_handedness", () => ({ deviceId: id, handedness: "right" })),
    config("Home return on", "home-on", "set_home_return", () => ({ deviceId: id, enabled: true })),
    config("Home return off", "home-off", "set_home_return", () => ({ deviceId: id, enabled: false })),
    el("span", { class: "control" }, labelled(gravity, "Gravity compensation"), " ",
      labelled(weight, "tool weight (g)")),
    config("Set gravity compensation", "gravity", "set_gravity_compensation",
      () => ({ deviceId: id, enabled: gravity.checked, factor: Number(weight.value) / 1000 })),
    config("Save to device", "save", "save_device_configuration_to_eeprom", () => ({ deviceId: id }), "saved"));
  return row;
}

function devicesPanel(hub, devices) {
  const p = panel("devices", "Devices");
  const line = answer("devices-answer");
  const list = el("table", { id: "device-list" });
  const controls = el("div", { id: "arm-controls" });
  const states = new Map();
  let shown = "";
  const state = (d) => states.get(d.id) || "connected";
  const draw = () => {
    const rows = [...devices.arms.map((d) => ["arm", d]), ...devices.grips.map((d) => ["grip", d])];
    list.replaceChildren(el("tr", {}, el("th", {}, "Name"), el("th", {}, "Type"), el("th", {}, "ID"), el("th", {}, "State")),
      ...rows.map(([role, d]) => el("tr", { class: role, "data-id": d.id }, el("td", {}, d.name),
        el("td", {}, d.device_type), el("td", {}, d.id), el("td", {}, state(d)))));
    if (!rows.length) list.append(el("tr", {}, el("td", { colspan: "4" }, "No device connected")));
  };
  devices.onChange.push(() => {
    draw();
    // The arm's controls are made again only when the arms change, so a
    // control keeps its focus and its answer across refreshes.
    const key = devices.arms.map((a) => a.id).join("\n");
    if (key === shown) return;
    shown = key;
    controls.replaceChildren(...devices.arms.map((a) => el("div", {}, el("h3", {}, `${a.name} (${a.id})`), armControls(hub, a))));
  });
  devices.onError.push((e) => { line.textContent = errorText(e); line.classList.add("failed"); });
  devices.onLoad.push(() => { line.textContent = ""; line.classList.remove("failed"); });
  hub.event.listen("device-state-changed", (e) => {
    const d = e && e.data;
    if (d && d.device_id && d.current_state && d.state_channel === "fsm_state") {
      states.set(d.device_id, d.current_state);
      draw();
    }
  });
  draw();
  p.append(list, line, controls);
  return p;
}

// The devices the service lists, asked again on every device event and
// every two seconds; the panels that show them are told when they change.
function deviceList(hub) {
  const devices = { arms: [], grips: [], onChange: [], onError: [], onLoad: [] };
  let last = "";
  const refresh = async () => {
    try {
      const text = await hub.invoke("get_device_extras", {});
      const list = typeof text === "string" ? JSON.parse(text) : text;
      devices.onLoad.forEach((f) => f());
      if (text === last) return;
      last = text;
      devices.arms = list.devices || [];
      devices.grips = list.grips || [];
    } catch (e) {
      devices.onError.forEach((f) => f(e));
      if (last === "") return;
      last = "";
      devices.arms = [];
      devices.grips = [];
    }
    devices.onChange.forEach((f) => f());
  };
  devices.refresh = refresh;
  for (const name of ["device-connected", "device-disconnected"]) hub.event.listen(name, refresh);
  setInterval(refresh, 2000);
  return devices;
}

// ---- pointing device -------------------------------------------------------

function settingsForm(hub, form, line) {
  const kind = el("select", { id: "hid-kind" }, el("option", { value: "torvik" }, "Torvik arm"),
    el("option", { value: "pellan" }, "Pellan"));
  const fieldsBox = el("div", { id: "hid-fields" });
  let metadata = null, settings = null, fields = [];
  const inputs = new Map();
  const draw = () => {
    fields = formFields(metadata, settings);
    inputs.clear();
    const groups = [];
    let group = null;
    for (const f of fields) {
      if (!group || group.category !== f.category) {
        group = { category: f.category, node: el("fieldset", {}, el("legend", {}, categoryTitle(f.category))) };
        groups.push(group);
      }
      const id = `hid-${f.key.replace(/\./g, "-")}`;
      const input = f.kind === "boolean"
        ? el("input", { id, type: "checkbox", checked: f.value })
        : el("input", { id, type: "number", value: String(f.value), ...(f.min !== null ? { min: String(f.min) } : {}),
          ...(f.max !== null ? { max: String(f.max) } : {}), ...(f.step !== null ? { step: String(f.step) } : {}) });
      input.disabled = f.disabled;
      input.title = f.description;
      const fieldLine = answer(`${id}-answer`);
      inputs.set(f.key, { input, line: fieldLine, field: f });
      group.node.append(el("div", { class: "field" }, labelled(input, f.label + (f.units ? ` (${f.units})` : "")), fieldLine));
    }
    fieldsBox.replaceChildren(...groups.map((g) => g.node));
  };
  const load = async (defaults) => {
    const args = { kind: kind.value };
    const [meta, saved] = await Promise.all([hub.invoke("get_settings_metadata", {}),
      defaults ? Promise.resolve(null) : hub.invoke("load_hid_settings", args)]);
    metadata = meta;
    settings = saved || await hub.invoke("get_default_hid_settings", args);
    draw();
  };
  const save = async () => {
    const values = {};
    let refused = null;
    for (const [key, { input, line: fieldLine, field }] of inputs) {
      if (field.disabled) continue;
      const read = readField(field, field.kind === "boolean" ? input.checked : input.value);
      fieldLine.textContent = read.error || "";
      fieldLine.classList.toggle("failed", !!read.error);
      if (read.error) refused = refused || read.error;
      else values[key] = read.value;
    }
    if (refused) throw refused;
    const record = withValues(settings, values);
    await hub.invoke("save_hid_settings", { settings: record });
    settings = record;
    await hub.event.emit("hid_settings_update", record);
  };
  const saveButton = button("hid-save", "Save settings", (e) => run(e.currentTarget, line, save, "saved"));
  const resetButton = button("hid-reset", "Reset to defaults", (e) =>
    run(e.currentTarget, line, () => load(true), "defaults shown: save to keep them"));
  kind.addEventListener("change", () => run(kind, line, () => load(false), ""));
  form.append(el("div", { class: "row" }, labelled(kind, "Settings for"), saveButton, resetButton, line), fieldsBox);
  run(kind, line, () => load(false), "");
}

function pointingPanel(hub, devices) {
  const p = panel("pointing", "Pointing device");
  const arm = el("select", { id: "hid-arm" });
  const grip = el("select", { id: "hid-grip" });
  const line = answer("hid-answer");
  const pair = el("p", { id: "hid-pair" }, "No pointing device");
  const debug = el("p", { id: "hid-state" });
  let registered = false;
  const showPair = (v) => {
    registered = !!(v && v.haptic_device);
    pair.textContent = registered
      ? `In use: arm ${v.haptic_device.id} (${v.haptic_device.kind}) with grip ${v.pointer_device.id} (${v.pointer_device.kind})`
      : "No pointing device";
    if (!registered) debug.textContent = "";
  };
  const refreshPair = () => hub.invoke("get_registered_hid_pair", {}).then(showPair, (e) => { pair.textContent = errorText(e); });
  const config = (list, id) => {
    const d = list.find((x) => x.id === id);
    if (!d) throw "Choose an arm and a grip first";
    return { id: d.id, kind: d.device_type };
  };
  const use = button("hid-use", "Use as pointing device", (e) => run(e.currentTarget, line, () =>
    hub.invoke("register_hid_pair_and_run", { hapticDevice: config(devices.arms, arm.value),
      pointerDevice: config(devices.grips, grip.value) }), "in use").then(refreshPair));
  const stop = button("hid-stop", "Stop", (e) =>
    run(e.currentTarget, line, () => hub.invoke("unregister_hid_pair", {}), "stopped").then(refreshPair));
  devices.onChange.push(() => {
    fillSelect(arm, devices.arms, (d) => `${d.name} (${d.id})`);
    fillSelect(grip, devices.grips, (d) => `${d.name} (${d.id})`);
  });
  setInterval(async () => {
    if (!registered) return;
    try {
      const s = await hub.invoke("get_hid_debug_state", {});
      const v = typeof s === "string" ? JSON.parse(s) : s;
      debug.textContent = v ? `cursor ${Number(v.mouse_x).toFixed(1)}, ${Number(v.mouse_y).toFixed(1)} · gesture ${v.sm_gesture || "none"}` : "";
    } catch (e) {
      debug.textContent = errorText(e);
    }
  }, 1000);
  for (const name of ["hid-auto-stopped", "hid-auto-resumed", "hid-device-disconnected"]) hub.event.listen(name, refreshPair);
  const form = el("div", { id: "hid-settings" }, el("h3", {}, "Settings"));
  p.append(el("div", { class: "row" }, labelled(arm, "Arm"), labelled(grip, "Grip")),
    el("div", { class: "row" }, use, stop, line), pair, debug, form);
  refreshPair();
  settingsForm(hub, form, answer("hid-settings-answer"));
  return p;
}

// ---- safety -----------------------------------------------------------------

const SAFETY_SWITCHES = [["stationary_preload_safety_enabled", "Stationary preload safety"],
  ["workspace_boundary_safety_enabled", "Workspace boundary safety"],
  ["workspace_auto_scaling_enabled", "Workspace auto scaling"],
  ["auto_gravity_compensation_enabled", "Automatic gravity compensation"]];
const SAFETY_PRESETS = [["risk_total_preset", "Total risk"], ["high_velocity_preset", "High velocity"],
  ["held_slip_preset", "Held slip"], ["held_static_velocity_preset", "Held static velocity"]];
const PRESET_WORDS = ["low", "middle", "high"];

function safetyPanel(hub) {
  const p = panel("safety", "Safety");
  const line = answer("safety-answer");
  const releases = el("div", { id: "safety-latched" });
  let stored = null;
  const controls = new Map();
  const box = el("div", { id: "safety-form" });
  for (const [key, label] of SAFETY_SWITCHES) {
    const c = el("input", { id: `safety-${key}`, type: "checkbox" });
    controls.set(key, c);
    box.append(el("div", { class: "field" }, labelled(c, label)));
  }
  for (const [key, label] of SAFETY_PRESETS) {
    const c = el("select", { id: `safety-${key}` }, ...PRESET_WORDS.map((w) => el("option", { value: w }, w)));
    controls.set(key, c);
    box.append(el("div", { class: "field" }, labelled(c, label)));
  }
  const show = (settings) => {
    stored = settings;
    const g = (settings && settings.global) || {};
    for (const [key, c] of controls) {
      if (c.type === "checkbox") c.checked = g[key] === true;
      else {
        // A preset the form does not list is shown as it is, not replaced.
        if (typeof g[key] === "string" && !PRESET_WORDS.includes(g[key])) c.append(el("option", { value: g[key] }, g[key]));
        c.value = g[key] || "middle";
      }
    }
  };
  const load = () => hub.invoke("get_safety_settings", {}).then(show);
  const save = async () => {
    // Read again first: the sessions' overrides may have changed since the
    // form was filled, and only the baseline is the form's to replace.
    const current = (await hub.invoke("get_safety_settings", {})) || stored;
    const global = { ...((current && current.global) || { schema_version: 1 }) };
    for (const [key, c] of controls) global[key] = c.type === "checkbox" ? c.checked : c.value;
    const settings = { schema_version: 1, session_overrides: {}, ...(current || {}), global };
    await hub.invoke("save_safety_settings", { settings });
    stored = settings;
  };
  const saveButton = button("safety-save", "Save safety baseline", (e) => run(e.currentTarget, line, save, "saved"));
  p.append(box, el("div", { class: "row" }, saveButton, line), releases);
  // A latched motor driver, as the service reports it, gets its release here.
  hub.event.listen("device-safety", (e) => {
    const d = e && e.data;
    if (!d || d.channel !== "motor_driver" || !d.device_id || document.getElementById(`release-${d.device_id}`)) return;
    const release = answer(`release-${d.device_id}-answer`);
    const b = button(`release-${d.device_id}`, `Release motor driver of ${d.device_id}`, (ev) =>
      run(ev.currentTarget, release, () => hub.invoke("release_motor_driver", { deviceId: d.device_id }), "released")
        .then(() => { if (!release.classList.contains("failed")) b.disabled = true; }));
    releases.append(el("div", { class: "row" }, b, release));
  });
  run(saveButton, line, load, "");
  return p;
}

// ---- quick actions and shortcuts ---------------------------------------------

function triggerText(t) {
  if (!t || typeof t !== "object") return "";
  return t.accelerator || t.button ? `${t.type} ${t.accelerator || t.button}` : t.type || "";
}

function configsPanel(hub) {
  const p = panel("configs", "Quick actions and shortcuts");
  const pieList = el("ul", { id: "pie-bindings" });
  const shortcutList = el("ul", { id: "shortcut-list" });
  const pieLine = answer("pie-answer"), shortcutLine = answer("shortcuts-answer");
  const item = (enabled, ...text) => el("li", { class: enabled === false ? "off" : "" },
    text.filter(Boolean).join(" — ") + (enabled === false ? " (off)" : ""));
  const loadPie = () => hub.invoke("pie_get_config", {}).then((c) => {
    const bindings = (c && c.bindings) || [];
    pieList.replaceChildren(...bindings.map((b) => item(b.enabled, b.id, triggerText(b.trigger), b.menuRootId)));
  });
  const loadShortcuts = () => hub.invoke("shortcuts_get_config", {}).then((c) => {
    const list = (c && c.shortcuts) || [];
    shortcutList.replaceChildren(...list.map((s) => item(s.enabled, s.id, s.accelerator, s.action && s.action.type)));
  });
  const pieReset = button("pie-reset", "Reset quick actions", (e) =>
    run(e.currentTarget, pieLine, () => hub.invoke("pie_reset_config", {}).then(loadPie), "reset"));
  const shortcutsReset = button("shortcuts-reset", "Reset shortcuts", (e) =>
    run(e.currentTarget, shortcutLine, () => hub.invoke("shortcuts_reset_config", {}).then(loadShortcuts), "reset"));
  p.append(el("h3", {}, "Quick actions"), pieList, el("div", { class: "row" }, pieReset, pieLine),
    el("h3", {}, "Shortcuts"), shortcutList, el("div", { class: "row" }, shortcutsReset, shortcutLine));
  hub.event.listen("pie-config-changed", () => loadPie().catch(() => {}));
  hub.event.listen("shortcuts-config-changed", () => loadShortcuts().catch(() => {}));
  loadPie().catch((e) => { pieLine.textContent = errorText(e); pieLine.classList.add("failed"); });
  loadShortcuts().catch((e) => { shortcutLine.textContent = errorText(e); shortcutLine.classList.add("failed"); });
  return p;
}

// ---- activity -----------------------------------------------------------------

const ACTIVITY_SHOWN = 20;

function activityPanel(hub) {
  const p = panel("activity", "Activity");
  const list = el("ol", { id: "activity-list" });
  const line = answer("activity-answer");
  const clock = (ms) => (typeof ms === "number" ? new Date(ms).toLocaleTimeString() : "");
  const load = () => hub.invoke("get_activity_events", {}).then((events) => {
    // The hub's log holds the newest first.
    list.replaceChildren(...(events || []).slice(0, ACTIVITY_SHOWN).map((e) =>
      el("li", {}, [clock(e.time), e.name, e.message].filter(Boolean).join(" · "))));
    line.textContent = events && events.length ? "" : "No service event yet";
  }, (e) => { line.textContent = errorText(e); line.classList.add("failed"); });
  let pending = false;
  hub.event.listen("service-event", () => {
    if (pending) return;
    pending = true;
    setTimeout(() => { pending = false; load(); }, 250);
  });
  load();
  p.append(list, line);
  return p;
}

// ---- the page -------------------------------------------------------------------

// The demo panel and the firmware row keep their fixed places at the top;
// the panels flow below them.
export function startPanels(hub, root) {
  const devices = deviceList(hub);
  const grid = el("div", { id: "panels" });
  grid.append(servicePanel(hub, devices.refresh), devicesPanel(hub, devices), pointingPanel(hub, devices),
    safetyPanel(hub), configsPanel(hub), activityPanel(hub));
  root.appendChild(grid);
  // Below everything placed by hand, whatever the text scale makes of the heading.
  const place = () => {
    let bottom = 0;
    for (const id of ["demos", "firmware"]) {
      const box = document.getElementById(id);
      if (box) for (const c of box.children) bottom = Math.max(bottom, c.offsetTop + c.offsetHeight);
    }
    grid.style.marginTop = `${Math.max(0, bottom + 24 - grid.offsetTop + parseFloat(grid.style.marginTop || "0"))}px`;
  };
  place();
  window.addEventListener("resize", place);
  devices.refresh();
  return grid;
}
