// The hub shows texts of its own (notifications, the tray) from the
// "translations" that the page keeps in "settings.json". The page writes its
// English table there; when it had to change what was stored, the hub is
// told, which rebuilds the tray and reconnects to the service's events so
// that the next notification reads the new texts.
const STORE = "settings.json";

// Member order is no part of a JSON object's meaning.
export function same(a, b) {
  if (a === b) return true;
  if (!a || !b || typeof a !== "object" || typeof b !== "object" || Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length &&
    keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && same(a[k], b[k]));
}

// Whether it wrote them; a hub that cannot take them keeps its own texts
// and the page goes on without.
export async function storeTranslations(hub, table) {
  try {
    const stored = await hub.call("store.get", { path: STORE, key: "translations" });
    if (same(stored, table)) return false;
    await hub.call("store.set", { path: STORE, key: "translations", value: table });
    await hub.call("store.save", { path: STORE });
    const notifications = await hub.call("store.get", { path: STORE, key: "notifications" });
    await hub.invoke("set_notifications_enabled", { enabled: notifications !== false });
    return true;
  } catch (e) {
    console.warn("translations not stored:", e);
    return false;
  }
}
