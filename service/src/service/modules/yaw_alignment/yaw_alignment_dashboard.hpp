#pragma once

// The bench page of the yaw alignment module: one self-contained HTML file
// that watches the correction loop of one wireless grip. It polls the status
// route ten times a second and the configuration route once a second, lists
// the wireless grips of the device list, calibrates and resets from its
// buttons, edits the family settings through the settings routes and shows
// the grip's pair with the arm's mount and body orientation. Every request
// carries both stage switches.

#include <string_view>

namespace korva::modules::yaw_alignment {

inline constexpr std::string_view k_dashboard_html = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Yaw alignment bench</title>
<style>
body { font: 13px/1.4 system-ui, sans-serif; margin: 16px; color: #222; background: #fafafa; }
h1 { font-size: 18px; margin: 0 0 12px; }
h2 { font-size: 14px; margin: 16px 0 6px; }
section { background: #fff; border: 1px solid #ddd; border-radius: 6px; padding: 10px 14px; margin-bottom: 12px; }
table { border-collapse: collapse; }
td { padding: 2px 10px 2px 0; vertical-align: top; }
td:first-child { color: #666; }
.on { color: #1a7f37; font-weight: 600; }
.off { color: #b42318; }
#error { color: #b42318; min-height: 1.4em; }
canvas { border: 1px solid #ddd; background: #fff; }
input[type=number] { width: 90px; }
button { margin-right: 6px; }
</style>
</head>
<body>
<h1>Yaw alignment bench</h1>
<section>
  <label>Grip <select id="grip"></select></label>
  <button id="refresh">Refresh list</button>
  <button id="calibrate">Calibrate</button>
  <button id="reset">Reset configuration</button>
  <div id="error"></div>
</section>
<section>
  <h2>Status</h2>
  <table id="status"></table>
  <h2>Gates</h2>
  <table id="gates"></table>
  <h2>Fit samples (grip blue, arm orange)</h2>
  <canvas id="fit" width="320" height="320"></canvas>
</section>
<section>
  <h2>Configuration</h2>
  <table id="config"></table>
</section>
<section>
  <h2>Pair and arm</h2>
  <table id="pair"></table>
</section>
<section>
  <h2>Family settings</h2>
  <table id="settings"></table>
</section>
<script>
"use strict";
const stages = "preview=true&experimental=true";
const settingsPrefix = "devices/*sarn_grip/yaw_alignment/";
const $ = (id) => document.getElementById(id);
let grip = "";

function url(path) { return path + (path.includes("?") ? "&" : "?") + stages; }

async function call(method, path, body) {
  const init = { method };
  if (body !== undefined) { init.body = JSON.stringify(body); init.headers = { "Content-Type": "application/json" }; }
  const reply = await fetch(url(path), init);
  const json = await reply.json().catch(() => null);
  if (!reply.ok || (json && json.ok === false)) throw new Error((json && json.error) || reply.statusText);
  return json && "data" in json ? json.data : json;
}

function show(error) { $("error").textContent = error ? String(error.message || error) : ""; }

function rows(table, entries) {
  table.replaceChildren(...entries.map(([k, v]) => {
    const tr = document.createElement("tr");
    const a = document.createElement("td"), b = document.createElement("td");
    a.textContent = k;
    if (v instanceof Node) b.append(v); else b.textContent = typeof v === "object" ? JSON.stringify(v) : String(v);
    tr.append(a, b);
    return tr;
  }));
}

function flag(on) {
  const s = document.createElement("span");
  s.className = on ? "on" : "off";
  s.textContent = on ? "pass" : "hold";
  return s;
}

// Every wireless grip the device list names.
function collectGrips(node, out) {
  if (Array.isArray(node)) { node.forEach((n) => collectGrips(n, out)); return; }
  if (!node || typeof node !== "object") return;
  const type = String(node.device_type || node.type || "");
  if (node.device_id && /wireless_sarn_grip|ossery|tamo/.test(type)) out.add(String(node.device_id));
  Object.values(node).forEach((n) => collectGrips(n, out));
}

async function listGrips() {
  try {
    const found = new Set();
    collectGrips(await call("GET", "/devices"), found);
    const select = $("grip");
    const kept = grip;
    select.replaceChildren(...[...found].sort().map((id) => new Option(id, id)));
    grip = found.has(kept) ? kept : (found.values().next().value || "");
    select.value = grip;
    show(found.size ? null : "no wireless grip");
  } catch (e) { show(e); }
}

function drawFit(samples) {
  const c = $("fit"), g = c.getContext("2d");
  g.clearRect(0, 0, c.width, c.height);
  g.strokeStyle = "#ddd";
  g.beginPath(); g.moveTo(c.width / 2, 0); g.lineTo(c.width / 2, c.height); g.moveTo(0, c.height / 2); g.lineTo(c.width, c.height / 2); g.stroke();
  let scale = 1e-3;
  for (const s of samples) scale = Math.max(scale, Math.abs(s[1]), Math.abs(s[2]), Math.abs(s[3]), Math.abs(s[4]));
  const k = (c.width / 2 - 8) / scale;
  const dot = (x, y, colour) => { g.fillStyle = colour; g.fillRect(c.width / 2 + x * k - 2, c.height / 2 - y * k - 2, 4, 4); };
  for (const s of samples) { dot(s[1], s[2], "#1f77b4"); dot(s[3], s[4], "#ff7f0e"); }
}

async function pollStatus() {
  if (!grip) return;
  try {
    const s = await call("GET", "/internal/*sarn_grip/" + grip + "/yaw_alignment/status");
    rows($("status"), [
      ["state", s.state], ["drift_deg", s.drift_deg ?? "none"], ["absolute_deg", s.absolute_deg],
      ["confidence", s.confidence], ["observability", s.observability], ["excitation", s.excitation],
      ["ground_truth", s.ground_truth], ["ready", s.has_ready_correction + " " + s.ready_correction_deg + " deg"],
      ["last_correction", s.last_correction ?? "none"], ["last_ack", s.last_ack_status + " (" + s.last_ack_age_s + " s)"],
      ["since_applied_s", s.since_applied_s], ["persist_hold_s", s.persist_hold_s], ["gyro_dps", s.gyro_dps],
      ["buttons", s.buttons + " presses " + s.button_presses.join("/")], ["mount_yaw_deg", s.mount_yaw_deg],
      ["velocity_frame", s.velocity_frame], ["window", s.window_span_s + " / " + s.win_seconds + " s"],
    ]);
    rows($("gates"), Object.entries(s.gates).map(([k, v]) => [k, flag(v)]));
    drawFit(s.fit_samples);
  } catch (e) { show(e); }
}

async function pollConfig() {
  if (!grip) return;
  try {
    const c = await call("GET", "/*sarn_grip/" + grip + "/config/yaw_alignment");
    const enabled = document.createElement("input");
    enabled.type = "checkbox";
    enabled.checked = c.enabled;
    enabled.onchange = () => call("POST", "/*sarn_grip/" + grip + "/config/yaw_alignment", { enabled: enabled.checked }).then(() => show(null), show);
    rows($("config"), [["enabled", enabled], ["baseline_deg", c.calibration.baseline_deg],
      ["device_yaw_deg", c.calibration.device_yaw_deg], ["source", c.calibration.source]]);
    await pollPair();
  } catch (e) { show(e); }
}

async function pollPair() {
  const entries = [];
  try {
    const pair = await call("GET", "/*sarn_grip/" + grip + "/config/paired_with");
    entries.push(["pair", pair]);
    if (pair && pair.torvik_id) {
      const arm = "/torvik3/" + pair.torvik_id + "/config/";
      entries.push(["mount", await call("GET", arm + "mount").catch((e) => e.message)]);
      entries.push(["body_orientation", await call("GET", arm + "body_orientation").catch((e) => e.message)]);
    }
  } catch (e) { entries.push(["pair", e.message]); }
  rows($("pair"), entries);
}

async function loadSettings() {
  try {
    const all = await call("GET", "/settings");
    const keys = [];
    (function walk(node) {
      if (Array.isArray(node)) return node.forEach(walk);
      if (!node || typeof node !== "object") return;
      for (const [k, v] of Object.entries(node)) {
        if (k.startsWith(settingsPrefix)) keys.push(k);
        else if (typeof k === "string" && k === "key" && String(v).startsWith(settingsPrefix)) keys.push(String(v));
        else walk(v);
      }
    })(all);
    const entries = [];
    for (const key of [...new Set(keys)].sort()) {
      const value = await call("GET", "/settings/" + encodeURIComponent(key)).catch(() => null);
      const input = document.createElement("input");
      const isBool = typeof value === "boolean";
      input.type = isBool ? "checkbox" : "number";
      if (isBool) input.checked = value; else { input.step = "any"; input.value = value; }
      input.onchange = () => call("POST", "/settings/" + encodeURIComponent(key), isBool ? input.checked : Number(input.value)).then(() => show(null), show);
      entries.push([key.slice(settingsPrefix.length), input]);
    }
    rows($("settings"), entries);
  } catch (e) { show(e); }
}

$("grip").onchange = (e) => { grip = e.target.value; pollConfig(); };
$("refresh").onclick = listGrips;
$("calibrate").onclick = () => call("POST", "/internal/*sarn_grip/" + grip + "/yaw_alignment/calibrate").then(() => show(null), show);
$("reset").onclick = () => call("DELETE", "/*sarn_grip/" + grip + "/config/yaw_alignment").then(() => { show(null); pollConfig(); }, show);

listGrips().then(pollConfig);
loadSettings();
setInterval(pollStatus, 100);
setInterval(pollConfig, 1000);
</script>
</body>
</html>
)html";

}  // namespace korva::modules::yaw_alignment
