// The pointing-device settings form, worked out from the settings catalogue
// (key -> {min, max, interval, units, category, description}) and a settings
// record. No DOM here, so that it can be checked on its own.

// The catalogue's categories in the order the form shows them; "none" is
// internal (the device kind, state-machine thresholds) and not shown.
const CATEGORY_ORDER = ["basic", "mouseMovement", "mousefloorForces", "mouseFriction", "scrolling", "tapToClick",
  "idle", "monitorWalls", "other", "dISABLED"];
const CATEGORY_TITLES = {
  basic: "Basic", mouseMovement: "Mouse movement", mousefloorForces: "Mouse floor forces",
  mouseFriction: "Mouse friction", scrolling: "Scrolling", tapToClick: "Tap to click", idle: "Idle",
  monitorWalls: "Monitor walls", other: "Other", dISABLED: "Not available",
};

export function categoryTitle(category) { return CATEGORY_TITLES[category] || category; }

// The catalogue gives the dead zone, a speed in metres per second, the unit
// "ms", which reads as milliseconds.
const UNITS = { "mouseControllerSettings.deadZone": { ms: "m/s" } };

function unitsOf(key, units) {
  const text = units || "";
  return (UNITS[key] && UNITS[key][text]) || text;
}

// "mouseControllerSettings.tapTimeWindowMs" -> "Tap time window ms"; the
// rest position's components keep their record's name: "Idle position x".
export function labelOf(key) {
  const parts = key.split(".");
  const last = parts[parts.length - 1];
  const name = last.length === 1 && parts.length > 1 ? `${parts[parts.length - 2]} ${last}` : last;
  const words = name.replace(/([a-z0-9])([A-Z])/g, "$1 $2").toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// "Tap time window ms" with its unit beside it reads "Tap time window (ms)".
function withoutUnit(label, units) {
  const tail = ` ${units}`;
  return units && label.toLowerCase().endsWith(tail.toLowerCase()) ? label.slice(0, -tail.length) : label;
}

// A dotted key's value in a record; a vector's components also read by x/y/z.
function lookup(record, key) {
  let at = record;
  for (const part of key.split(".")) {
    if (at === null || typeof at !== "object") return undefined;
    if (Array.isArray(at)) {
      const i = "xyz".indexOf(part);
      at = part.length === 1 && i >= 0 ? at[i] : undefined;
    } else {
      at = at[part];
    }
  }
  return at;
}

function store(record, key, value) {
  const parts = key.split(".");
  let at = record;
  for (const part of parts.slice(0, -1)) {
    if (at[part] === null || typeof at[part] !== "object") at[part] = {};
    at = at[part];
  }
  const last = parts[parts.length - 1];
  if (Array.isArray(at)) at["xyz".indexOf(last)] = value;
  else at[last] = value;
}

// The form's fields, grouped by category in the catalogue's order, each
// group by label. A key whose value in the record is neither a number nor a
// boolean has no field of this form.
export function formFields(metadata, settings) {
  const fields = [];
  for (const [key, meta] of Object.entries(metadata || {})) {
    const category = meta.category || "none";
    if (category === "none") continue;
    const value = lookup(settings, key);
    let kind;
    if (typeof value === "boolean") kind = "boolean";
    else if (typeof value === "number") kind = "number";
    else continue;
    const units = unitsOf(key, meta.units);
    const field = { key, label: withoutUnit(labelOf(key), units), kind, value, category, units,
      description: meta.description || "", disabled: category === "dISABLED" };
    if (kind === "number") {
      field.min = typeof meta.min === "number" ? meta.min : null;
      field.max = typeof meta.max === "number" ? meta.max : null;
      field.step = typeof meta.interval === "number" ? meta.interval : null;
    }
    fields.push(field);
  }
  const rank = (c) => { const i = CATEGORY_ORDER.indexOf(c); return i < 0 ? CATEGORY_ORDER.length : i; };
  fields.sort((a, b) => rank(a.category) - rank(b.category) || a.label.localeCompare(b.label));
  return fields;
}

// A field's entry as the user left it: {value} or {error}. Numbers outside
// the catalogue's range are refused here, before the hub is asked.
export function readField(field, entry) {
  if (field.kind === "boolean") return { value: entry === true };
  const text = String(entry).trim();
  const value = Number(text);
  if (text === "" || !Number.isFinite(value)) return { error: `${field.label}: not a number` };
  const range = field.min !== null && field.max !== null ? ` (${field.min} to ${field.max}${field.units ? ` ${field.units}` : ""})` : "";
  if ((field.min !== null && value < field.min) || (field.max !== null && value > field.max))
    return { error: `${field.label}: out of range${range}` };
  return { value };
}

// The record to save: the loaded one with the form's values put in, the
// loaded record left as it was.
export function withValues(settings, values) {
  const out = JSON.parse(JSON.stringify(settings || {}));
  for (const [key, value] of Object.entries(values)) store(out, key, value);
  return out;
}
