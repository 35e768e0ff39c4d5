import { start } from "/assets/page.js";
start("Pie", ["hub-test", "log", "pie-context", "pie-hidden"]);
