import { start } from "/assets/page.js";
import { startDemos } from "/assets/demos.js";
const ready = start("Korva Hub", ["hub-test", "log", "device-safety", "session-settings-saved", "pie-config-changed",
  "shortcuts-config-changed", "navigation-armed", "clutch-engaged-changed", "clutch-save-requested"]);
const demos = startDemos(window.__KORVA__, document.getElementById("root"));
window.korvaPage.demos = demos;
window.korvaPage.ready = Promise.all([ready, demos]);
