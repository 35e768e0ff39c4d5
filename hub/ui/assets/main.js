import { start } from "/assets/page.js";
import { startDemos } from "/assets/demos.js";
import { startFirmware } from "/assets/firmware.js";
import { startPanels } from "/assets/panels.js";
import { startSessions } from "/assets/sessions.js";
import { storeTranslations } from "/assets/translations.js";
import { answer, button, deviceList, el, run } from "/assets/ui.js";

const ready = start("Korva Hub", ["hub-test", "log", "device-safety", "session-settings-saved", "pie-config-changed",
  "shortcuts-config-changed", "navigation-armed", "clutch-engaged-changed", "clutch-save-requested",
  "triggers-status-changed", "freeform-unlocked", "freeform-session-started"]);
const hub = window.__KORVA__;
const root = document.getElementById("root");
// Ready once every panel is up and the texts are stored; set before the first wait.
let finish;
window.korvaPage.ready = new Promise((resolve) => { finish = resolve; });

// The other windows this page opens.
const logsLine = answer("logs-open-answer");
root.appendChild(el("nav", { id: "windows", class: "row" },
  button("logs-open", "Logs", (e) => run(e.currentTarget, logsLine, () => hub.invoke("open_logs_window", {}), "")),
  el("a", { id: "support-link", href: "/support" }, "Support"), logsLine));

const table = await fetch("/assets/translations.json").then((r) => r.json());
const translated = storeTranslations(hub, table);
const devices = deviceList(hub);
const demos = startDemos(hub, devices);
startPanels(hub, root, devices, [demos, startFirmware(hub, devices, table), startSessions(hub, devices)], table);
window.korvaPage.demos = demos.ready;
// The overlay's way to the activity log: an event while this page runs, or
// the hub's flag when it had to open this window first.
const toActivity = () => document.getElementById("activity").scrollIntoView({ block: "start" });
hub.event.listen("navigate-to-events", toActivity);
hub.invoke("check_and_clear_safety_nav_pending", {}).then((pending) => { if (pending) toActivity(); }, () => {});
finish(Promise.all([ready, demos.ready, translated]));
