import { start } from "/assets/page.js";
import { startDemos } from "/assets/demos.js";
import { startFirmware } from "/assets/firmware.js";
import { startPanels } from "/assets/panels.js";
const ready = start("Korva Hub", ["hub-test", "log", "device-safety", "session-settings-saved", "pie-config-changed",
  "shortcuts-config-changed", "navigation-armed", "clutch-engaged-changed", "clutch-save-requested",
  "triggers-status-changed", "freeform-unlocked", "freeform-session-started"]);
const demos = startDemos(window.__KORVA__, document.getElementById("root"));
window.korvaPage.demos = demos;
const firmware = startFirmware(window.__KORVA__, document.getElementById("root"));
window.korvaPage.ready = Promise.all([ready, demos, firmware]);
startPanels(window.__KORVA__, document.getElementById("root"));
