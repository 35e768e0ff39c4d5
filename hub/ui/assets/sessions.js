// The main page's sessions panel: the applications' sessions on the service
// with the workspace each gives its arms, and what the hub stores for every
// connected device (its saved configuration, and each session profile's
// settings for it).
import { deviceLabel, errorText, sessionName } from "/assets/texts.js";
import { answer, button, el, fail, panel, run, serviceGet } from "/assets/ui.js";

const number = (v) => (Number.isFinite(Number(v)) ? Number(Number(v).toFixed(3)) : "?");

// "position 0, 0.1, 0 m · scale 2" from a transform record; "" when it holds nothing.
export function workspaceText(t) {
  if (!t || typeof t !== "object") return "";
  const parts = [];
  const p = t.position;
  if (p && typeof p === "object") parts.push(`position ${number(p.x)}, ${number(p.y)}, ${number(p.z)} m`);
  const r = t.rotation;
  if (r && typeof r === "object") parts.push(`rotation ${number(r.x)}, ${number(r.y)}, ${number(r.z)}, ${number(r.w)}`);
  const s = t.scale;
  if (typeof s === "number") parts.push(`scale ${number(s)}`);
  else if (s && typeof s === "object") parts.push(`scale ${number(s.x)}, ${number(s.y)}, ${number(s.z)}`);
  return parts.join(" · ");
}

// A stored settings tree as "key.path: value" lines.
export function settingLines(tree, prefix = "") {
  if (!tree || typeof tree !== "object" || Array.isArray(tree)) return prefix ? [`${prefix}: ${JSON.stringify(tree)}`] : [];
  const lines = [];
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v && typeof v === "object" && !Array.isArray(v) && Object.keys(v).length) lines.push(...settingLines(v, key));
    else lines.push(`${key}: ${JSON.stringify(v)}`);
  }
  return lines;
}

// The arms a session holds, each with its workspace, from the service's view of that session.
async function sessionArms(hub, id) {
  const view = await serviceGet(hub, `/3.1/devices?session=${id}`);
  const arms = [];
  for (const [kind, list] of Object.entries(view || {}))
    if (Array.isArray(list))
      for (const d of list)
        if (d && d.device_id !== undefined && d.config && d.config.handedness !== undefined)
          arms.push({ id: d.device_id, kind, workspace: workspaceText((d.state && d.state.transform) || d.config.workspace) });
  return arms;
}

const FAMILY = { arm: "torvik", grip: "sarn_grip" };

export function startSessions(hub, devices) {
  const p = panel("sessions", "Sessions and stored settings");
  const list = el("ul", { id: "session-list" });
  const stored = el("div", { id: "stored-settings" });
  const line = answer("sessions-answer");
  const load = async () => {
    const active = await hub.invoke("get_active_sessions", {});
    const items = [];
    for (const s of active || []) {
      const arms = await sessionArms(hub, s.session_id).catch(() => []);
      const held = arms.map((a) => `arm ${deviceLabel(devices.arms, a.id)}${a.workspace ? ` (workspace ${a.workspace})` : ""}`)
        .join(", ");
      items.push(el("li", { "data-session": String(s.session_id) },
        `#${s.session_id} ${sessionName(s.profile_name)}${held ? ` · ${held}` : " · no arm"}`));
    }
    list.replaceChildren(...(items.length ? items : [el("li", {}, "No application has a session open")]));
    const blocks = [];
    const connected = [...devices.arms.map((d) => ["arm", d]), ...devices.grips.map((d) => ["grip", d])];
    for (const [role, d] of connected) {
      const path = `${FAMILY[role]}#${d.id}`;
      const saved = settingLines(await hub.invoke("get_device_settings", { devicePath: path }));
      const profiles = [];
      for (const s of active || []) {
        const own = await hub.invoke("get_session_device_settings", { profile: s.profile_name, devicePath: path }).catch(() => null);
        if (own) profiles.push(el("li", {}, `${sessionName(s.profile_name)}: ${settingLines(own).join(", ") || "nothing stored"}`));
      }
      blocks.push(el("div", { class: "stored", "data-path": path }, el("h3", {}, `${d.name} (${d.id})`),
        el("p", {}, saved.length ? `Saved configuration: ${saved.join(", ")}` : "No saved configuration"),
        ...(profiles.length ? [el("ul", {}, ...profiles)] : [])));
    }
    stored.replaceChildren(...(blocks.length ? blocks : [el("p", {}, "No device connected")]));
  };
  const refresh = button("sessions-refresh", "Refresh", (e) => run(e.currentTarget, line, load, ""));
  // Refresh above what it fills, so that a longer list never moves it.
  p.append(el("div", { class: "row" }, refresh, line), list, stored);
  const quiet = () => load().then(() => { line.textContent = ""; line.classList.remove("failed"); },
    (e) => fail(line, e, errorText));
  devices.onChange.push(quiet);
  setInterval(quiet, 5000);
  return p;
}
