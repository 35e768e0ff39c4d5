// The main page's demo panel: an arm to run the demos with, the demo
// buttons, and a canvas that draws the gel sheet or the cube, and the cursor.
import { busyText, deviceLabel, errorText, sessionName } from "/assets/texts.js";
import { button, el, fillSelect, labelled, panel, run, serviceGet } from "/assets/ui.js";
import { GEL_SCALE, H, W, cubeScale, rotate, toCanvas } from "/assets/demo-geometry.js";

const BG = "#101820", NODE = "#e0e0e0", EDGE = "#e0e0e0", TARGET = "#00c060", CURSOR = "#ff6000";

// What the panel starts the cube with.
const CUBE_PARAMS = { stiffness: 100, inertia: 0.02, friction: 0.4, hapticsDisabled: false,
  targetPosition: [0.55, 0, 0], frictionMinMult: 0.5, frictionMaxMult: 2, mortarDepth: 0.01, slopeBias: 0 };
function dot(ctx, p, r, colour, scale = GEL_SCALE) {
  let [u, v] = toCanvas(p[0], p[1], p[2], scale);
  u = Math.min(Math.max(u, r), W - r);
  v = Math.min(Math.max(v, r), H - r);
  ctx.fillStyle = colour;
  ctx.beginPath();
  ctx.arc(u, v, r, 0, 2 * Math.PI);
  ctx.fill();
}

function drawCube(ctx, s, half) {
  const scale = cubeScale(half);
  ctx.fillStyle = BG;
  ctx.fillRect(0, 0, W, H);
  const q = s.cube && s.cube.q && s.cube.q.every(Number.isFinite) ? s.cube.q : [0, 0, 0, 1];
  const corner = (i) => rotate(q, [i & 1 ? half : -half, i & 2 ? half : -half, i & 4 ? half : -half]);
  ctx.strokeStyle = EDGE;
  ctx.lineWidth = 2;
  ctx.beginPath();
  for (let i = 0; i < 8; i++)
    for (const bit of [1, 2, 4]) {
      if (i & bit) continue;
      ctx.moveTo(...toCanvas(...corner(i), scale));
      ctx.lineTo(...toCanvas(...corner(i | bit), scale));
    }
  ctx.stroke();
  if (s.face_target && s.face_target.local) dot(ctx, rotate(q, s.face_target.local), 6, TARGET, scale);
  if (s.cursor && s.cursor.every(Number.isFinite)) dot(ctx, s.cursor, 8, CURSOR, scale);
}

function draw(ctx, nodes, cursor) {
  ctx.fillStyle = BG;
  ctx.fillRect(0, 0, W, H);
  for (const n of nodes) if (n) dot(ctx, n, 3, NODE);
  if (cursor && cursor.every(Number.isFinite)) dot(ctx, cursor, 8, CURSOR);
}

// On this platform the virtual pad cannot be made: the gamepad always ends
// with this, so it is not offered.
export const GAMEPAD_UNAVAILABLE =
  "Xbox controller emulation is only supported on Windows (requires the ViGEmBus driver).";

const DEMOS = [["gel", "Gel"], ["cube", "Cube"], ["gamepad", "Gamepad"]];

// While a demo is refused the service says so again at most every 3 s: when
// nothing more has come for longer than this, the demo has the arm.
const REFUSAL_LAPSE_MS = 5000;
const HUB_PROFILE = "co.korva.hub::";
const profileOf = (session) => (session && session.config && session.config.profile && session.config.profile.name) || "";

export function startDemos(hub, devices) {
  const p = panel("demos", "Demos");
  const select = el("select", { id: "demo-arm", class: "device-choice" });
  const canvas = el("canvas", { id: "demo-canvas", width: String(W), height: String(H) });
  canvas.width = W;
  canvas.height = H;
  const ctx = canvas.getContext("2d");
  const status = el("p", { id: "demo-status", role: "status", "aria-live": "polite" });
  let running = null;  // the demo this page started last (or found running), until it stops it
  let runningArm = "";  // the arm it drives; none while a page that found it running does not know yet
  let runningText = "";
  let pressed = false;  // a demo button was pressed: what runs is what it started
  let refusal = null;  // {holder, timer} while another application's session keeps the arm
  const report = (text, failed = true) => {
    status.textContent = text;
    status.classList.toggle("failed", failed);
  };
  const dropRefusal = () => {
    if (!refusal) return false;
    clearTimeout(refusal.timer);
    refusal = null;
    return true;
  };
  const armFree = () => {
    if (dropRefusal() && running) report(runningText, false);
  };
  const stopAll = () => {
    dropRefusal();
    return Promise.all(DEMOS.map(([d]) => hub.invoke(`${d}_stop`, {})));
  };
  const runningLine = () => `${running === "gel" ? "Gel" : "Cube"} demo running` +
    (runningArm ? ` on arm ${deviceLabel(devices.arms, runningArm)}` : "");
  const runs = (demo, arm) => {
    running = demo;
    runningArm = arm;
    runningText = runningLine();
    return runningText;
  };
  // The line names the arm as the device list does now, once that list has
  // come: a page loaded while a demo runs can know the demo before the arm.
  const relabel = () => {
    if (!running) return;
    const shown = status.textContent === runningText;
    runningText = runningLine();
    if (shown) report(runningText, false);
  };
  const start = async (demo, args) => {
    pressed = true;
    const arm = select.value;
    if (!arm) throw "Connect an arm first";
    // The demos do not stop each other on the hub: one arm, one demo.
    await stopAll();
    running = null;
    await hub.invoke(`${demo}_start`, { deviceId: arm, ...args });
    return runs(demo, arm);
  };
  const control = (demo, label, call) =>
    button(`demo-${demo}`, label, (e) => run(e.currentTarget, status, call, (text) => text));
  const gel = control("gel", "Gel", () => start("gel", {}));
  const cube = control("cube", "Cube", () => start("cube", { params: CUBE_PARAMS }));
  const gamepad = button("demo-gamepad", "Gamepad", () => {});
  gamepad.disabled = true;
  const gamepadWhy = el("span", { id: "demo-gamepad-why", class: "note" }, GAMEPAD_UNAVAILABLE);
  const stop = control("stop-demos", "Stop demos", () => {
    pressed = true;
    return stopAll().then(() => { running = null; return "stopped"; });
  });
  p.append(el("div", { class: "row" }, labelled(select, "Arm"), gel, cube, stop),
    el("div", { class: "row" }, gamepad, gamepadWhy), canvas, status);

  let rest = [];
  draw(ctx, rest, null);
  hub.invoke("gel_config", {}).then((config) => { rest = config.nodes; draw(ctx, rest, null); }, (e) => report(errorText(e)));
  let half = 0.375;
  hub.invoke("cube_config", {}).then((config) => { half = config.cube_size / 2; }, (e) => report(errorText(e)));
  const listening = hub.event.listen("gel-state", (s) => draw(ctx, s.nodes, s.cursor));
  hub.event.listen("cube-state", (s) => drawCube(ctx, s, half));
  hub.event.listen("gamepad-error", (text) => report(String(text)));
  // A demo that another application's session keeps off the arm says so
  // until the arm is free. The hub's own sessions are never named: a demo or
  // pointing device just stopped holds the arm only until its hold lapses.
  hub.event.listen("service-event", async (e) => {
    if (!e || !e.data) return;
    if (e.name === "session-stopped" && refusal && String(e.data.session_id) === refusal.holder) return armFree();
    if (!running || e.name !== "device-busy" || e.data.device_id !== select.value) return;
    const demo = running;
    const listed = await serviceGet(hub, "/3.1/sessions").then((s) => s.sessions || [], () => []);
    if (running !== demo) return;
    const own = listed.filter((x) => profileOf(x) === `${HUB_PROFILE}demo-${demo}`).map((x) => String(x.session_id));
    if (!own.includes(String(e.data.attempted_by))) return;
    const holder = listed.find((x) => String(x.session_id) === String(e.data.locked_by));
    if (!holder || profileOf(holder).startsWith(HUB_PROFILE)) return armFree();
    dropRefusal();
    refusal = { holder: String(e.data.locked_by), timer: setTimeout(armFree, REFUSAL_LAPSE_MS) };
    report(busyText(deviceLabel(devices.arms, e.data.device_id), sessionName(profileOf(holder))));
  });
  // A demo found running shows its arm in the menu until a button is pressed.
  const showArm = () => {
    if (running && runningArm && !pressed && devices.arms.some((d) => d.id === runningArm)) select.value = runningArm;
  };
  devices.onChange.push(() => {
    fillSelect(select, devices.arms, (d) => `${d.name} (${d.id})`);
    showArm();
    relabel();
  });
  // The arm a demo found running drives: the one the service lists in use,
  // else the hub's only arm; none while neither is known.
  const armInUse = async () => {
    const listing = await serviceGet(hub, "/3.1/devices").catch(() => ({}));
    const arms = Object.values(listing || {}).filter(Array.isArray).flat()
      .filter((d) => d && d.config && d.config.handedness !== undefined && d.status && d.status.in_use)
      .map((d) => String(d.device_id));
    if (arms.length === 1) return arms[0];
    return devices.arms.length === 1 ? devices.arms[0].id : "";
  };
  // A page loaded while a demo runs (a reload, the way back from another
  // page) says so: the hub's list of sessions holds the demo's. Its arm
  // follows once the device list and the service's listing tell it.
  let asking = false;
  const findArm = async () => {
    if (asking || !running || runningArm || pressed) return;
    asking = true;
    const arm = await armInUse().finally(() => { asking = false; });
    if (!arm || !running || runningArm || pressed) return;
    runningArm = arm;
    showArm();
    relabel();
  };
  devices.onLoad.push(findArm);
  const resume = async () => {
    const sessions = await hub.invoke("get_active_sessions", {}).catch(() => []);
    const demo = DEMOS.map(([d]) => d).find((d) => d !== "gamepad" &&
      (sessions || []).some((x) => x && x.profile_name === `${HUB_PROFILE}demo-${d}`));
    if (!demo || pressed) return;
    await devices.refresh();
    const arm = await armInUse();
    if (pressed) return;
    report(runs(demo, arm), false);
    showArm();
  };
  p.ready = Promise.all([listening, resume()]);
  return p;
}
