// The pointing device's debug window: what the HID engine last published,
// read four times a second, and the monitors it moves the pointer over.
import { start } from "/assets/page.js";
import { stateWords } from "/assets/hid-states.js";

start("Pointing device", ["hub-test", "log"]);
const hub = window.__KORVA__;
const root = document.getElementById("root");
const make = (tag, id) => {
  const e = document.createElement(tag);
  e.id = id;
  root.append(e);
  return e;
};
const state = make("p", "hid-debug-state");
const gestures = make("p", "hid-debug-gestures");
const monitors = make("ul", "hid-debug-monitors");
state.textContent = "Waiting for the pointing device…";

const read = async () => {
  try {
    const v = await hub.invoke("get_hid_debug_state", {});
    const s = typeof v === "string" ? JSON.parse(v) : v;
    if (!s) {
      state.textContent = "The pointing device is not running";
      gestures.textContent = "";
      return;
    }
    state.textContent = `Pointer at ${Math.round(s.mouse_x)}, ${Math.round(s.mouse_y)} · ${stateWords(s.sm_gesture)}`;
    const dsl = Array.isArray(s.dsl_gestures) ? s.dsl_gestures : [];
    gestures.textContent = dsl.length ? `Active gestures of the gesture files: ${dsl.join(", ")}`
      : "No gesture of the gesture files is active";
  } catch (e) {
    state.textContent = typeof e === "string" ? e : String(e && e.message);
  }
};
hub.invoke("get_monitor_bounds_info", {}).then((list) => {
  monitors.replaceChildren(...(list || []).map((m) => {
    const li = document.createElement("li");
    li.textContent = `${m.name || "monitor"}: ${m.width} × ${m.height} at ${m.x}, ${m.y} (scale ${m.scale_factor})` +
      (m.is_primary ? " · primary" : "");
    return li;
  }));
}, () => {});
read();
setInterval(read, 250);
