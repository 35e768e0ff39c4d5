import { start } from "/assets/page.js";
start("Overlay", ["hub-test", "log", "overlay-payload"]);
