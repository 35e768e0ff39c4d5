import { start } from "/assets/page.js";
start("Korva Hub", ["hub-test", "log", "device-safety", "session-settings-saved", "pie-config-changed",
  "shortcuts-config-changed"]);
