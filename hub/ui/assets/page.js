// What every window's page shares: it records the events it hears, so that
// the hub (and its tests) can read back what reached the page.
export const heard = [];
// A page without a title shows no heading.
export function start(title, events) {
  if (title) {
    const h = document.createElement("h1");
    h.textContent = title;
    document.getElementById("root").appendChild(h);
  }
  const hub = window.__KORVA__;
  const ready = Promise.all(events.map((name) =>
    hub.event.listen(name, (payload) => heard.push({ name, payload }))));
  window.korvaPage = { heard, ready, hub };
  return ready;
}
