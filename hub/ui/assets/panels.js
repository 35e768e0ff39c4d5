// The main page's panels: the service, the devices, the pointing device,
// safety, the quick actions and shortcuts, and the activity log.
import { formFields, readField, withValues, categoryTitle } from "/assets/settings-form.js";
import { activityNames, activityRows, armHolder, bindingState, bindingText, deviceLabel, deviceTypeText, errorText, listedArmState,
  listedGripState, listingRecord, lookup, menuText, motorDriverHeld, pairText, pointerText, portsHeld, saveQuestion, sessionProfiles,
  shortcutTrigger } from "/assets/texts.js";
import { answer, button, el, fail, fillSelect, formRow, labelled, panel, question, run, serviceGet, settle } from "/assets/ui.js";

// ---- service --------------------------------------------------------------

function servicePanel(hub, changed) {
  const p = panel("service", "Service");
  const state = el("p", { id: "service-state", class: "lines-2" }, "Asking the hub…");
  const line = answer("service-answer");
  const show = (s) => {
    if (!s || typeof s !== "object") return;
    const ports = Array.isArray(s.ports) ? s.ports : [];
    state.textContent = [s.online ? "Online" : "Offline", s.version ? `version ${s.version}` : "",
      s.embedded ? "embedded" : "external",
      ports.length === 3 ? `ports: HTTP ${ports[0]}, sessions ${ports[1]}, events ${ports[2]}` : ""]
      .filter(Boolean).join(" · ");
    state.dataset.online = s.online ? "true" : "false";
    settle(line, state.dataset.online);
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

// The arm's configuration as the service lists it.
export async function armConfig(hub, id) {
  const d = listingRecord(await serviceGet(hub, "/3.1/devices"), id);
  if (d && d.config) return d.config;
  throw `Arm ${id} is not listed by the device service`;
}

// "Left-handed · home return off · gravity compensation on (250 g)".
export function configText(c) {
  const hand = c.handedness === "left" ? "Left-handed" : c.handedness === "right" ? "Right-handed" : "Handedness unknown";
  const home = c.home_return && c.home_return.enabled ? "home return on" : "home return off";
  const g = c.gravity_compensation || {};
  const grams = Math.round(Number(g.scaling_factor || 0) * 1000);
  return [hand, home, g.enabled ? `gravity compensation on (${grams} g)` : "gravity compensation off"].join(" · ");
}

// The settings of the arm chosen above them. They stay in place whether an
// arm is connected or not, so that nothing below moves when one comes.
function armSettings(hub, devices) {
  const choice = el("select", { id: "arm-choice", class: "device-choice" });
  const current = el("p", { id: "arm-current", class: "current lines-2" });
  const weight = el("input", { id: "arm-tool-weight", type: "number", min: "0", max: "1000", step: "1", value: "0" });
  const gravity = el("input", { id: "arm-gravity-on", type: "checkbox" });
  const lines = {};
  const buttons = [];
  // The arm whose values the switches took; after that they are the user's.
  let filled = "";
  // The settings last read, of that arm: what a save writes.
  let readOf = { id: "", text: "" };
  const read = () => {
    const id = choice.value;
    if (!id) return Promise.resolve();
    return armConfig(hub, id).then((c) => {
      if (choice.value !== id) return;
      readOf = { id, text: configText(c) };
      current.textContent = readOf.text;
      current.classList.remove("failed");
      if (filled === id) return;
      filled = id;
      const g = c.gravity_compensation || {};
      gravity.checked = !!g.enabled;
      weight.value = String(Math.round(Number(g.scaling_factor || 0) * 1000));
    }, (e) => { if (choice.value === id) fail(current, e); });
  };
  const enable = () => {
    for (const c of [...buttons, weight, gravity]) c.disabled = !choice.value;
  };
  // `call(id)` does what the button asks for the chosen arm.
  const control = (key, label, row, call, ok) => {
    const b = button(`arm-${key}`, label, (e) => {
      const id = choice.value;
      return run(e.currentTarget, lines[row], () => call(id), ok).then(() => {
        enable();
        settle(lines[row], choice.value);
        return read();
      });
    });
    buttons.push(b);
    return b;
  };
  const act = (key, label, row, command, args, ok) =>
    control(key, label, row, (id) => hub.invoke(command, { deviceId: id, ...args() }), ok);
  // What is written stays in the arm after it is unplugged: asked first.
  const { node: confirm, ask } = question("arm-save", "Save");
  const save = async (id) => {
    if (!(await ask(saveQuestion(deviceLabel(devices.arms, id), readOf.id === id ? readOf.text : "")))) return "not saved";
    await hub.invoke("save_device_configuration_to_eeprom", { deviceId: id });
    return "saved";
  };
  const row = (key, ...controls) => {
    lines[key] = answer(`arm-${key}-answer`);
    return el("div", { class: "row" }, ...controls, lines[key]);
  };
  const show = () => {
    fillSelect(choice, devices.arms, (d) => `${d.name} (${d.id})`);
    for (const line of Object.values(lines)) settle(line, choice.value);
    enable();
    if (!choice.value) {
      filled = "";
      current.textContent = "Connect an arm to change its settings.";
      current.classList.remove("failed");
    } else if (filled !== choice.value) {
      current.textContent = "Reading the arm's settings…";
      read();
    }
  };
  choice.addEventListener("change", show);
  devices.onChange.push(show);
  const block = el("div", { id: "arm-controls" }, formRow(choice, "Arm"), current,
    row("hand", act("left", "Left-handed", "hand", "set_handedness", () => ({ handedness: "left" })),
      act("right", "Right-handed", "hand", "set_handedness", () => ({ handedness: "right" }))),
    row("home", act("home-on", "Home return on", "home", "set_home_return", () => ({ enabled: true })),
      act("home-off", "Home return off", "home", "set_home_return", () => ({ enabled: false }))),
    el("div", { class: "row" }, labelled(gravity, "Gravity compensation"), labelled(weight, "tool weight (g)")),
    row("gravity", act("gravity", "Set gravity compensation", "gravity", "set_gravity_compensation",
      () => ({ enabled: gravity.checked, factor: Number(weight.value) / 1000 }))),
    row("save", control("save", "Save to device", "save", save, (said) => said)), confirm);
  show();
  return block;
}

function devicesPanel(hub, devices) {
  const p = panel("devices", "Devices");
  const list = el("table", { id: "device-list" });
  // What can drive the arms, as the hub has it now; read only while the
  // service lists an arm in use, the one time a row names its driver.
  let drivers = { pair: null, sessions: null };
  let trouble = "";
  let drawn = "";
  const state = (role, d) => {
    const record = listingRecord(devices.listing, d.id);
    if (role === "grip") return listedGripState(record);
    return listedArmState(record, armHolder(d.id, drivers.pair, drivers.sessions));
  };
  // The list keeps its room for a few devices; more scroll inside it.
  const draw = () => {
    const rows = [...devices.arms.map((d) => ["arm", d]), ...devices.grips.map((d) => ["grip", d])]
      .map(([role, d]) => [role, d.id, d.name, deviceTypeText(d.device_type), state(role, d)]);
    const now = JSON.stringify([rows, trouble]);
    if (now === drawn) return;
    drawn = now;
    list.replaceChildren(el("tr", {}, el("th", {}, "Name"), el("th", {}, "Type"), el("th", {}, "ID"), el("th", {}, "State")),
      ...rows.map(([role, id, name, type, shown]) => el("tr", { class: role, "data-id": id }, el("td", {}, name),
        el("td", {}, type), el("td", {}, id), el("td", {}, shown))));
    if (!rows.length)
      list.append(el("tr", {}, el("td", { id: "device-list-note", colspan: "4", class: trouble ? "failed" : "" },
        trouble || "No device connected")));
  };
  // Each read of the device list, with what drives its arms then.
  let asked = 0, shown = 0;
  const read = async () => {
    const mine = ++asked;
    const inUse = devices.arms.some((d) => {
      const r = listingRecord(devices.listing, d.id);
      return !!(r && r.status && r.status.in_use);
    });
    const now = inUse ? await Promise.all([hub.invoke("get_registered_hid_pair", {}).catch(() => null),
      hub.invoke("get_active_sessions", {}).catch(() => null)]).then(([pair, sessions]) => ({ pair, sessions }))
      : { pair: null, sessions: null };
    if (mine < shown) return;
    shown = mine;
    drivers = now;
    trouble = "";
    draw();
  };
  devices.onChange.push(draw);
  devices.onError.push((e) => { trouble = errorText(e); draw(); });
  devices.onLoad.push(read);
  // What can move a state or who drives an arm: the service's word of it,
  // or the pointing device's run; the demos start and stop sessions.
  for (const name of ["device-state-changed", "hid-run-ended", "hid-auto-stopped", "hid-auto-resumed", "hid-device-disconnected"])
    hub.event.listen(name, devices.soon);
  hub.event.listen("service-event", (e) => {
    if (e && ["session-started", "session-updated", "session-stopped", "device-sleep"].includes(e.name)) devices.soon();
  });
  draw();
  p.append(el("div", { id: "device-box" }, list), armSettings(hub, devices));
  return p;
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
  form.append(formRow(kind, "Settings for"), el("div", { class: "row" }, saveButton, resetButton, line), fieldsBox);
  run(kind, line, () => load(false), "");
}

function pointingPanel(hub, devices) {
  const p = panel("pointing", "Pointing device");
  const arm = el("select", { id: "hid-arm", class: "device-choice" });
  const grip = el("select", { id: "hid-grip", class: "device-choice" });
  const line = answer("hid-answer");
  const pair = el("p", { id: "hid-pair" }, "No pointing device");
  const debug = el("p", { id: "hid-state" });
  let registered = null;
  // Why the last run ended on its own, until a pair runs again or is stopped.
  let ended = "";
  // Counts the runs that ended: an answer asked for before one is old news.
  let endings = 0;
  const showPair = (v) => {
    registered = v && v.haptic_device && v.pointer_device ? v : null;
    if (registered) ended = "";
    pair.textContent = pairText(registered, ended, devices.arms, devices.grips);
    settle(line, registered ? `${registered.haptic_device.id} ${registered.pointer_device.id}` : "");
    if (!registered) debug.textContent = "";
  };
  const refreshPair = () => {
    const asked = endings;
    return hub.invoke("get_registered_hid_pair", {}).then((v) => { if (asked === endings) showPair(v); },
      (e) => { pair.textContent = errorText(e); });
  };
  const config = (list, id) => {
    const d = list.find((x) => x.id === id);
    if (!d) throw "Choose an arm and a grip first";
    return { id: d.id, kind: d.device_type };
  };
  const use = button("hid-use", "Use as pointing device", (e) => run(e.currentTarget, line, () =>
    hub.invoke("register_hid_pair_and_run", { hapticDevice: config(devices.arms, arm.value),
      pointerDevice: config(devices.pointer, grip.value) }), "in use").then(refreshPair));
  const stop = button("hid-stop", "Stop", (e) =>
    run(e.currentTarget, line, () => hub.invoke("unregister_hid_pair", {}), "stopped").then(() => {
      ended = "";
      return refreshPair();
    }));
  devices.onChange.push(() => {
    fillSelect(arm, devices.arms, (d) => `${d.name} (${d.id})`);
    fillSelect(grip, devices.pointer, (d) => `${d.name} (${d.id})`);
    // The pair by the names the list now has.
    if (registered) pair.textContent = pairText(registered, ended, devices.arms, devices.grips);
  });
  setInterval(async () => {
    if (!registered) return;
    try {
      const s = await hub.invoke("get_hid_debug_state", {});
      const v = typeof s === "string" ? JSON.parse(s) : s;
      if (registered) debug.textContent = pointerText(v);
    } catch (e) {
      debug.textContent = errorText(e);
    }
  }, 1000);
  for (const name of ["hid-auto-stopped", "hid-auto-resumed", "hid-device-disconnected"]) hub.event.listen(name, refreshPair);
  hub.event.listen("hid-run-ended", (e) => {
    endings += 1;
    ended = (e && typeof e.reason === "string" && e.reason) || "the run ended";
    showPair(null);
  });
  const form = el("div", { id: "hid-settings" }, el("h3", {}, "Settings"));
  const debugLine = answer("hid-debug-answer");
  const openDebug = button("hid-debug-open", "Open debug window", (e) =>
    run(e.currentTarget, debugLine, () => hub.invoke("open_hid_debug_window", {}), ""));
  // Room for the longest of the pair's states: a run and its pointer, or why it stopped.
  const status = el("div", { id: "hid-status", class: "lines-3" }, pair, debug);
  p.append(formRow(arm, "Arm"), formRow(grip, "Grip"), el("div", { class: "row" }, use, stop, line), status,
    el("div", { class: "row" }, openDebug, debugLine), form);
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

function safetyPanel(hub, devices) {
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
  // A release for each arm whose motor driver the service lists latched now,
  // each time it latches; one that no longer is has none. What a release
  // did is told in the activity list.
  const rows = new Map();
  const releaseOf = (id) => {
    const label = () => `Release motor driver of ${deviceLabel(devices.arms, id)}`;
    const said = answer(`release-${id}-answer`);
    const b = button(`release-${id}`, label(), (e) =>
      run(e.currentTarget, said, () => hub.invoke("release_motor_driver", { deviceId: id }),
        (r) => (portsHeld(r && r.ports) ? "the motor driver still holds" : "released"))
        .then(devices.reread));
    return { row: el("div", { class: "row" }, b, said), label, b };
  };
  const showReleases = () => {
    const latched = devices.arms.filter((d) => motorDriverHeld(listingRecord(devices.listing, d.id))).map((d) => d.id);
    for (const [id, r] of rows) if (!latched.includes(id)) { r.row.remove(); rows.delete(id); }
    for (const id of latched) {
      if (!rows.has(id)) {
        rows.set(id, releaseOf(id));
        releases.append(rows.get(id).row);
      }
      // The arm's name once the list has it.
      const r = rows.get(id);
      if (r.b.textContent !== r.label()) r.b.textContent = r.label();
    }
  };
  devices.onLoad.push(showReleases);
  devices.onChange.push(showReleases);
  // The service reads the arm's latch again on each of these.
  hub.event.listen("device-safety", (e) => { if (e && e.data && e.data.channel === "motor_driver") devices.soon(); });
  run(saveButton, line, load, "");
  return p;
}

// ---- quick actions and shortcuts ---------------------------------------------

function configsPanel(hub, table) {
  const p = panel("configs", "Quick actions and shortcuts");
  const pieList = el("ul", { id: "pie-bindings" });
  const shortcutList = el("ul", { id: "shortcut-list" });
  const pieLine = answer("pie-answer"), shortcutLine = answer("shortcuts-answer");
  // The binding's id is for the hub; the user reads what it does and its trigger.
  const item = (id, enabled, text) => el("li", { class: enabled === false ? "off" : "", "data-id": id }, text);
  // A list shows without its states when they cannot be read.
  const statuses = () => hub.invoke("triggers_registration_status", {}).catch(() => []);
  const loadPie = () => Promise.all([hub.invoke("pie_get_config", {}), statuses()]).then(([c, states]) => {
    const bindings = (c && c.bindings) || [];
    pieList.replaceChildren(...bindings.map((b) => item(b.id, b.enabled,
      bindingText(menuText(b.menuRootId), b.trigger, b.enabled, bindingState(states, b.id, "pie")))));
  });
  // The actions under the labels their catalogue names.
  const labels = new Map();
  const catalogue = hub.invoke("actions_get_catalog", {}).then((list) => {
    for (const a of list || []) labels.set(a.id, lookup(table, a.labelKey) || a.id);
  }, () => {});
  const actionText = (a) => (a && a.type ? labels.get(a.type) || a.type : "An action");
  const loadShortcuts = () => catalogue.then(() => Promise.all([hub.invoke("shortcuts_get_config", {}), statuses()]))
    .then(([c, states]) => {
      const list = (c && c.shortcuts) || [];
      shortcutList.replaceChildren(...list.map((s) => item(s.id, s.enabled,
        bindingText(actionText(s.action), shortcutTrigger(s), s.enabled, bindingState(states, s.id, "shortcuts")))));
    });
  const pieReset = button("pie-reset", "Reset quick actions", (e) =>
    run(e.currentTarget, pieLine, () => hub.invoke("pie_reset_config", {}).then(loadPie), "reset"));
  const shortcutsReset = button("shortcuts-reset", "Reset shortcuts", (e) =>
    run(e.currentTarget, shortcutLine, () => hub.invoke("shortcuts_reset_config", {}).then(loadShortcuts), "reset"));
  p.append(el("h3", {}, "Quick actions"), pieList, el("div", { class: "row" }, pieReset, pieLine),
    el("h3", {}, "Shortcuts"), shortcutList, el("div", { class: "row" }, shortcutsReset, shortcutLine));
  hub.event.listen("pie-config-changed", () => loadPie().catch(() => {}));
  hub.event.listen("shortcuts-config-changed", () => loadShortcuts().catch(() => {}));
  // A Zuvarave session or the experiments switch opens and closes bindings.
  hub.event.listen("triggers-status-changed", () => {
    loadPie().catch(() => {});
    loadShortcuts().catch(() => {});
  });
  loadPie().catch((e) => { pieLine.textContent = errorText(e); pieLine.classList.add("failed"); });
  loadShortcuts().catch((e) => { shortcutLine.textContent = errorText(e); shortcutLine.classList.add("failed"); });
  return p;
}

// ---- activity -----------------------------------------------------------------

const ACTIVITY_SHOWN = 20;

// What happened that a user would want to know, in words, the devices as the
// Devices panel names them and the sessions by their application; what
// only the log keeps is left out.
function activityPanel(hub, devices) {
  const p = panel("activity", "Activity");
  const list = el("ol", { id: "activity-list" });
  const line = answer("activity-answer");
  // Every device the page has listed: one gone keeps its name here.
  const known = new Map();
  const clock = (ms) => (typeof ms === "number" ? new Date(ms).toLocaleTimeString() : "");
  const load = async () => {
    try {
      const [events, live] = await Promise.all([hub.invoke("get_activity_events", {}),
        serviceGet(hub, "/3.1/sessions").then((s) => (s && s.sessions) || [], () => [])]);
      const names = activityNames(known, sessionProfiles(events, live));
      const rows = activityRows(events, names, ACTIVITY_SHOWN);
      list.replaceChildren(...rows.map((r) =>
        el("li", {}, [clock(r.time), r.text + (r.count > 1 ? ` (${r.count} times)` : "")].filter(Boolean).join(" · "))));
      line.textContent = rows.length ? "" : "Nothing has happened yet";
      line.classList.remove("failed");
    } catch (e) {
      fail(line, e);
    }
  };
  devices.onChange.push(() => {
    for (const d of [...devices.arms, ...devices.grips]) known.set(d.id, deviceLabel([d], d.id));
    load();
  });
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

// Two columns where the window is wide enough, one where it is not; what a
// user looks for first (the service, the devices, the pointing device) heads them.
export function startPanels(hub, root, devices, more, table) {
  const first = el("div", { class: "column" }, servicePanel(hub, devices.refresh), pointingPanel(hub, devices));
  const second = el("div", { class: "column" }, devicesPanel(hub, devices));
  const grid = el("div", { id: "panels" }, first, second);
  for (const [i, p] of [...more, safetyPanel(hub, devices), configsPanel(hub, table), activityPanel(hub, devices)].entries())
    (i % 2 ? first : second).append(p);
  root.appendChild(grid);
  devices.refresh();
  return grid;
}
