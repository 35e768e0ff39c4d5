import { start } from "/assets/page.js";
start("Logs", ["hub-test", "log"]);
