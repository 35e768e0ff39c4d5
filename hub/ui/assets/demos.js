// The main page's demo panel: an arm to run the demos with, the demo
// buttons, and a canvas that draws the gel sheet or the cube, and the cursor.
const BG = "#101820", NODE = "#e0e0e0", EDGE = "#e0e0e0", TARGET = "#00c060", CURSOR = "#ff6000";

// What the panel starts the cube and the gamepad with.
const CUBE_PARAMS = { stiffness: 100, inertia: 0.02, friction: 0.4, hapticsDisabled: false,
  targetPosition: [0.55, 0, 0], frictionMinMult: 0.5, frictionMaxMult: 2, mortarDepth: 0.01, slopeBias: 0 };
const GAMEPAD_PARAMS = { deadzone: 0.1, cursorRange: 0.05, gripRangeDeg: 45,
  leftStickX: { source: "cursorX" }, leftStickY: { source: "cursorZ" },
  rightStickX: { source: "gripYaw" }, rightStickY: { source: "gripPitch" },
  leftTrigger: { source: "none" }, rightTrigger: { source: "gripRoll" },
  buttonA: "a", buttonB: "b", buttonC: "start", rumbleEnabled: true, rumbleGain: 2 };
const W = 480, H = 360;

function place(el, left, top, width, height) {
  Object.assign(el.style, { position: "absolute", left: `${left}px`, top: `${top}px`, width: `${width}px`,
    height: `${height}px`, margin: "0", boxSizing: "border-box" });
  return el;
}

// Seen from above and in front: x across, depth z foreshortened, height y up,
// so that the sheet's sag shows.
function toCanvas(x, y, z) {
  const scale = 360;
  return [W / 2 + x * scale, H / 2 + (z * 0.5 - y) * scale];
}

function dot(ctx, p, r, colour) {
  let [u, v] = toCanvas(p[0], p[1], p[2]);
  u = Math.min(Math.max(u, r), W - r);
  v = Math.min(Math.max(v, r), H - r);
  ctx.fillStyle = colour;
  ctx.beginPath();
  ctx.arc(u, v, r, 0, 2 * Math.PI);
  ctx.fill();
}

// A vector turned by the quaternion [x, y, z, w].
function rotate(q, v) {
  const [x, y, z, w] = q;
  const t = [2 * (y * v[2] - z * v[1]), 2 * (z * v[0] - x * v[2]), 2 * (x * v[1] - y * v[0])];
  return [v[0] + w * t[0] + (y * t[2] - z * t[1]), v[1] + w * t[1] + (z * t[0] - x * t[2]),
    v[2] + w * t[2] + (x * t[1] - y * t[0])];
}

function drawCube(ctx, s, half) {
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
      ctx.moveTo(...toCanvas(...corner(i)));
      ctx.lineTo(...toCanvas(...corner(i | bit)));
    }
  ctx.stroke();
  if (s.face_target && s.face_target.local) dot(ctx, rotate(q, s.face_target.local), 6, TARGET);
  if (s.cursor && s.cursor.every(Number.isFinite)) dot(ctx, s.cursor, 8, CURSOR);
}

function draw(ctx, nodes, cursor) {
  ctx.fillStyle = BG;
  ctx.fillRect(0, 0, W, H);
  for (const n of nodes) if (n) dot(ctx, n, 3, NODE);
  if (cursor && cursor.every(Number.isFinite)) dot(ctx, cursor, 8, CURSOR);
}

export function startDemos(hub, root) {
  const panel = document.createElement("div");
  panel.id = "demos";
  const button = (label, left, command) => {
    const b = place(document.createElement("button"), left, 72, 112, 32);
    b.textContent = label;
    b.id = `demo-${label.toLowerCase().replace(/\s+/g, "-")}`;
    b.addEventListener("click", command);
    panel.appendChild(b);
    return b;
  };
  const select = place(document.createElement("select"), 496, 72, 160, 32);
  select.id = "demo-arm";
  const canvas = place(document.createElement("canvas"), 16, 120, W, H);
  canvas.id = "demo-canvas";
  canvas.width = W;
  canvas.height = H;
  const ctx = canvas.getContext("2d");
  const status = place(document.createElement("div"), 16, 484, W, 20);
  status.id = "demo-status";
  const arm = () => select.value;
  const report = (e) => { status.textContent = typeof e === "string" ? e : JSON.stringify(e); };

  button("Gel", 16, () => { if (arm()) hub.invoke("gel_start", { deviceId: arm() }).catch(report); });
  button("Cube", 136, () => {
    if (arm()) hub.invoke("cube_start", { deviceId: arm(), params: CUBE_PARAMS }).catch(report);
  });
  button("Gamepad", 256, () => {
    if (arm()) hub.invoke("gamepad_start", { deviceId: arm(), params: GAMEPAD_PARAMS }).catch(report);
  });
  button("Stop demos", 376, () => {
    for (const c of ["gel_stop", "cube_stop", "gamepad_stop"]) hub.invoke(c, {}).catch(report);
  });
  panel.append(select, canvas, status);
  root.appendChild(panel);

  let rest = [];
  draw(ctx, rest, null);
  hub.invoke("gel_config", {}).then((config) => { rest = config.nodes; draw(ctx, rest, null); }).catch(report);
  let half = 0.375;
  hub.invoke("cube_config", {}).then((config) => { half = config.cube_size / 2; }).catch(report);
  const listening = hub.event.listen("gel-state", (s) => draw(ctx, s.nodes, s.cursor));
  hub.event.listen("cube-state", (s) => drawCube(ctx, s, half));
  hub.event.listen("gamepad-error", (text) => report(text));

  const refresh = async () => {
    try {
      const text = await hub.invoke("get_device_extras", {});
      const arms = JSON.parse(text).devices;
      const chosen = select.value;
      const ids = arms.map((a) => a.id);
      if (ids.join("\n") !== [...select.options].map((o) => o.value).join("\n")) {
        select.replaceChildren(...arms.map((a) => {
          const o = document.createElement("option");
          o.value = a.id;
          o.textContent = `${a.name} (${a.id})`;
          return o;
        }));
        select.value = ids.includes(chosen) ? chosen : (ids[0] || "");
      }
    } catch (e) {
      // The service is not up yet; the next round asks again.
    }
  };
  refresh();
  setInterval(refresh, 1000);
  return listening;
}
