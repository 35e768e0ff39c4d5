// The main page's demo panel: an arm to run the demos with, the demo
// buttons, and a canvas that draws the gel sheet and the cursor.
const BG = "#101820", NODE = "#e0e0e0", CURSOR = "#ff6000";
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
  button("Cube", 136, () => { if (arm()) hub.invoke("cube_start", { deviceId: arm(), params: {} }).catch(report); });
  button("Gamepad", 256, () => { if (arm()) hub.invoke("gamepad_start", { deviceId: arm(), params: {} }).catch(report); });
  button("Stop demos", 376, () => {
    for (const c of ["gel_stop", "cube_stop", "gamepad_stop"]) hub.invoke(c, {}).catch(report);
  });
  panel.append(select, canvas, status);
  root.appendChild(panel);

  let rest = [];
  draw(ctx, rest, null);
  hub.invoke("gel_config", {}).then((config) => { rest = config.nodes; draw(ctx, rest, null); }).catch(report);
  const listening = hub.event.listen("gel-state", (s) => draw(ctx, s.nodes, s.cursor));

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
