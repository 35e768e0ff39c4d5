// The logs window: the hub's log file as it stands, then every record the
// hub logs from then on, newest last; it follows the end unless the user
// scrolled up to read.
import { start } from "/assets/page.js";
import { logTail } from "/assets/log-file.js";

start("Logs", ["hub-test", "log"]);
const hub = window.__KORVA__;
const root = document.getElementById("root");
const where = document.createElement("p");
where.id = "log-file";
const out = document.createElement("pre");
out.id = "log-lines";
out.className = "log";
root.append(where, out);

const toEnd = () => window.scrollTo(0, document.documentElement.scrollHeight);
let following = true;
window.addEventListener("scroll", () => {
  following = window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 8;
});
const add = (text) => {
  out.append(`${text}\n`);
  if (following) toEnd();
};
const early = [];
let loaded = false;
hub.event.listen("log", (r) => {
  const line = `${r.level} [${r.target}] ${r.message}`;
  if (loaded) add(line);
  else early.push(line);
});
logTail(hub).then(({ path, lines }) => {
  where.textContent = `Log file: ${path}`;
  for (const l of lines) add(l);
}, (e) => { where.textContent = `The log file could not be read: ${typeof e === "string" ? e : e && e.message}`; })
  .finally(() => {
    loaded = true;
    for (const l of early) add(l);
    following = true;
    toEnd();
    requestAnimationFrame(toEnd);
  });
