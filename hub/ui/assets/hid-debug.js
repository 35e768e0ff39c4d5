import { start } from "/assets/page.js";
start("HID Debug", ["hub-test", "log"]);
