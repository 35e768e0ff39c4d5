// What the user reads instead of the hub's keys and codes: the English texts
// of the translation keys (the table the page also stores for the hub's own
// notifications and tray), firmware progress, steps and failures, and the
// hub's terse refusals. No DOM here, so that it can be checked on its own.

// The text under a dotted key ("module.firmware.flashing"), or undefined.
export function lookup(table, key) {
  let at = table;
  for (const part of String(key).split(".")) {
    if (!at || typeof at !== "object" || !Object.prototype.hasOwnProperty.call(at, part)) return undefined;
    at = at[part];
  }
  return typeof at === "string" ? at : undefined;
}

// "{{name}} is connected." with {name: "Sunny Otter"}.
export function interpolate(text, values) {
  return String(text).replace(/\{\{(\w+)\}\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
}

// A progress message is a key of the table or already a text of its own
// ("Testing firmware"); an unknown key is said plainly, not shown.
export function progressText(table, message) {
  const found = lookup(table, message);
  if (found !== undefined) return found;
  return /^[a-z]+(\.[A-Za-z0-9]+)+$/.test(String(message)) ? "Working" : String(message);
}

const STEPS = {
  download: "download", verify: "image check", stop_service: "stopping the device service",
  bootloader: "boot loader", flash: "writing", reboot: "restart",
};
const STATUSES = { active: "under way", done: "done", failed: "failed" };

// {"step": "verify", "status": "done"} -> "Image check: done".
export function stepText(s) {
  if (!s || typeof s !== "object") return "";
  const step = STEPS[s.step] || "update step";
  const text = `${step.charAt(0).toUpperCase()}${step.slice(1)}: ${STATUSES[s.status] || "under way"}`;
  return s.status === "failed" && s.code ? `${text} (${failureWords({ code: s.code })})` : text;
}

function detail(e) { return e.detail ? `: ${e.detail}` : ""; }

// What went wrong, in words, from the error record of an update failure.
function failureWords(e) {
  switch (e.code) {
    case "cancelled": return "the update was cancelled";
    case "download": {
      const status = typeof e.status === "number" ? ` (HTTP ${e.status})` : "";
      return `the firmware could not be downloaded${e.url ? ` from ${e.url}` : ""}${status}${detail(e)}`;
    }
    case "extract": return `the firmware archive could not be unpacked${detail(e)}`;
    case "hex_missing": return "the firmware archive holds no firmware image (.hex file)";
    case "hex_open": return `the firmware image could not be read${detail(e)}`;
    case "hex_parse": return `the firmware image is damaged${detail(e)}`;
    case "com_port": return `the arm's serial port${e.port ? ` ${e.port}` : ""} could not be opened${detail(e)}`;
    case "bootloader_timeout":
      return `the arm's boot loader did not answer within ${Math.round(Number(e.waited_ms || 0) / 1000)} s`;
    case "write": return `writing the firmware stopped after ${Number(e.blocks_written || 0)} blocks${detail(e)}`;
    case "loader": return `the boot loader failed${detail(e)}`;
    case "service_control": return `the device service could not be switched off the serial ports${detail(e)}`;
    default: return "the update failed";
  }
}

const RECOVERY = {
  booted_previous_firmware: "Nothing was written: the arm runs its previous firmware.",
  boot_failed: "Nothing was written, but the arm could not start its firmware again: unplug it and plug it in.",
  retry_required: "The arm may be partly written: run the update again before you unplug it.",
};

// An update's rejection: the arm's failure record, or the grip's text.
export function firmwareFailureText(e) {
  if (e && typeof e === "object" && e.error && typeof e.error === "object") {
    const words = failureWords(e.error);
    const text = `Update failed: ${words}.`;
    return RECOVERY[e.recovery] ? `${text} ${RECOVERY[e.recovery]}` : text;
  }
  return `Update failed: ${errorText(e)}`;
}

// The hub's short refusals, said so that a user knows what to do.
const PLAIN = [
  [/^Error while fetching response/, "The device service does not answer: start it in the Service panel."],
];

export function errorText(e) {
  const text = typeof e === "string" ? e : e && typeof e.message === "string" ? e.message : JSON.stringify(e);
  for (const [pattern, plain] of PLAIN) if (pattern.test(text)) return plain;
  return text;
}

// The rules install starts pkexec, whose absence the hub reports as the
// failed start's system text.
export function udevErrorText(e) {
  const text = errorText(e);
  return /^No such file or directory$/.test(text)
    ? "pkexec is not installed: install the pkexec package (apt-get install pkexec) and try again." : text;
}

// The service's "device-busy" event for a demo's arm, in words.
export function busyText(data) {
  return `Arm ${data.device_id} is held by session #${data.locked_by}: the demo cannot move it. ` +
    "Close that application or stop its session, then start the demo again.";
}

// A device event of the activity log names its device.
export function deviceOf(entry) {
  const d = entry && entry.data;
  if (!d || typeof d !== "object") return "";
  const id = d.device_id;
  if (id === undefined || id === null || id === "") return "";
  return d.device_family ? `${d.device_family} ${id}` : String(id);
}
