import { start } from "/assets/page.js";

// The menu: a ring of wedges, one per keystroke of the shown context. A
// wedge types its accelerator; Escape or a click off the ring closes. The
// ring is all the page draws: around it the window shows what lies under
// it, or the hub's plain ground where the desktop cannot show through.
const BLUE = "#1e6fd9";
const INNER = 0.3;  // the hole, as a share of the outer radius

start(null, ["hub-test", "log", "pie-context", "pie-hidden"]);
const hub = window.__KORVA__;
const root = document.getElementById("root");
const canvas = document.createElement("canvas");
canvas.id = "pie";
canvas.style.cssText = "position:fixed;inset:0;width:100vw;height:100vh";
root.appendChild(canvas);
for (const e of [document.documentElement, document.body]) e.style.background = "transparent";
document.body.style.margin = "0";
document.body.style.overflow = "hidden";

let wedges = [];

function geometry() {
  const w = canvas.width, h = canvas.height;
  const outer = Math.min(w, h) * 0.48;
  return { cx: w / 2, cy: h / 2, outer, inner: outer * INNER };
}

function draw() {
  canvas.width = window.innerWidth || 600;
  canvas.height = window.innerHeight || 600;
  const ctx = canvas.getContext("2d");
  const { cx, cy, outer, inner } = geometry();
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.beginPath();
  ctx.arc(cx, cy, outer, 0, 2 * Math.PI);
  ctx.arc(cx, cy, inner, 0, 2 * Math.PI, true);
  ctx.fillStyle = BLUE;
  ctx.fill("evenodd");
  const n = wedges.length;
  ctx.strokeStyle = "#ffffff";
  ctx.fillStyle = "#ffffff";
  ctx.lineWidth = 2;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.font = `${Math.max(12, Math.round(outer / 12))}px sans-serif`;
  wedges.forEach((k, i) => {
    const from = -Math.PI / 2 + (2 * Math.PI * i) / n;
    if (n > 1) {
      ctx.beginPath();
      ctx.moveTo(cx + inner * Math.cos(from), cy + inner * Math.sin(from));
      ctx.lineTo(cx + outer * Math.cos(from), cy + outer * Math.sin(from));
      ctx.stroke();
    }
    const mid = from + Math.PI / n, r = (inner + outer) / 2;
    ctx.fillText(k.label || k.accelerator, cx + r * Math.cos(mid), cy + r * Math.sin(mid));
  });
}

// The wedge under a point, or null off the ring.
function wedgeAt(x, y) {
  const { cx, cy, outer, inner } = geometry();
  const dx = x - cx, dy = y - cy, d = Math.hypot(dx, dy);
  if (d < inner || d > outer || wedges.length === 0) return null;
  const turn = (Math.atan2(dy, dx) + Math.PI / 2 + 2 * Math.PI) % (2 * Math.PI);
  return wedges[Math.min(wedges.length - 1, Math.floor((turn / (2 * Math.PI)) * wedges.length))];
}

function close() { hub.invoke("close_pie", {}).catch(() => {}); }

canvas.addEventListener("click", (e) => {
  const rect = canvas.getBoundingClientRect();
  const k = wedgeAt((e.clientX - rect.left) * (canvas.width / rect.width),
                    (e.clientY - rect.top) * (canvas.height / rect.height));
  if (!k) { close(); return; }
  hub.invoke("pie_send_keystroke", { accelerator: k.accelerator }).catch(() => {});
});
window.addEventListener("keydown", (e) => { if (e.key === "Escape") close(); });
window.addEventListener("resize", draw);

hub.event.listen("pie-context", (context) => {
  wedges = (context && Array.isArray(context.keystrokes)) ? context.keystrokes : [];
  draw();
});
hub.event.listen("pie-hidden", () => { wedges = []; draw(); });
draw();
