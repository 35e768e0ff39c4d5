// The support page: what to tell whoever helps, the versions of the hub and
// its service and where the hub's log is, to attach to a report.
import { start } from "/assets/page.js";
import { logPath } from "/assets/log-file.js";

start("Support", ["hub-test", "log"]);
const hub = window.__KORVA__;
const root = document.getElementById("root");
const line = (id, text) => {
  const p = document.createElement("p");
  p.id = id;
  p.textContent = text;
  root.append(p);
  return p;
};
// The way back stands beside the heading as the main page's links do.
const nav = document.createElement("nav");
nav.id = "support-nav";
nav.className = "row";
const back = document.createElement("a");
back.href = "/";
back.id = "support-back";
back.textContent = "Back to the hub";
nav.append(back);
root.append(nav);
line("support-what", "When you ask for help, give the versions below and attach the hub's log file.");
const hubVersion = line("support-hub-version", "Hub version: …");
const serviceVersion = line("support-service-version", "Device service: …");
const log = line("support-log", "Log file: …");
const say = (e) => (typeof e === "string" ? e : String(e && e.message));
hub.call("app.version", {}).then((v) => { hubVersion.textContent = `Hub version: ${v}`; },
  (e) => { hubVersion.textContent = `Hub version: unknown (${say(e)})`; });
hub.invoke("get_service_status", {}).then((s) => {
  serviceVersion.textContent = s && s.version
    ? `Device service: version ${s.version}, ${s.embedded ? "run by the hub" : "a system service"}, ${s.online ? "online" : "offline"}`
    : "Device service: not running";
}, (e) => { serviceVersion.textContent = `Device service: ${say(e)}`; });
logPath(hub).then((p) => { log.textContent = `Log file: ${p}`; }, (e) => { log.textContent = `Log file: ${say(e)}`; });
