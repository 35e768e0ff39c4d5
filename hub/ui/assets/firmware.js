// The main page's firmware row: a firmware address, the update buttons, the
// udev rules, a status line with the update's progress and answer, and the
// published releases.
function place(el, left, top, width, height) {
  Object.assign(el.style, { position: "absolute", left: `${left}px`, top: `${top}px`, width: `${width}px`,
    height: `${height}px`, margin: "0", boxSizing: "border-box" });
  return el;
}

export function startFirmware(hub, root) {
  const row = document.createElement("div");
  row.id = "firmware";
  const address = place(document.createElement("input"), 16, 496, 472, 32);
  address.id = "firmware-address";
  address.type = "text";
  const status = place(document.createElement("div"), 16, 536, 864, 20);
  status.id = "firmware-status";
  const releases = place(document.createElement("ul"), 16, 560, 864, 120);
  releases.id = "firmware-releases";
  let progress = "", step = "";
  const show = (answer) => { status.textContent = [progress, step, answer].filter(Boolean).join(" | "); };
  // A failure record names its stage and code; anything else is its own text.
  const failure = (e) => {
    if (e && typeof e === "object" && e.stage && e.error) return `failed: ${e.stage} ${e.error.code}`;
    return `failed: ${typeof e === "string" ? e : (e && e.message) || JSON.stringify(e)}`;
  };
  const button = (label, left, width, run) => {
    const b = place(document.createElement("button"), left, 496, width, 32);
    b.textContent = label;
    b.id = `firmware-${label.toLowerCase().replace(/\s+/g, "-")}`;
    b.addEventListener("click", () => {
      step = "";
      run().then((answer) => show(answer === null ? "done" : String(answer)), (e) => show(failure(e)));
    });
    row.appendChild(b);
  };
  const firstArm = async () => {
    const arms = JSON.parse(await hub.invoke("get_device_extras", {})).devices;
    if (!arms.length) throw "no arm listed";
    return arms[0].id;
  };
  button("Update arm", 496, 112, async () =>
    hub.invoke("update_device_firmware", { deviceId: await firstArm(), firmwareVersion: address.value }));
  // The grip update leaves the serial ports off: the page takes them up again
  // once the update settled, whatever its outcome.
  button("Update grip", 616, 112, () => {
    const back = () => hub.invoke("set_com_ports_available", { enabled: true }).catch(() => {});
    return hub.invoke("update_vaverode_firmware", { bin: address.value })
      .then((answer) => back().then(() => answer), (e) => back().then(() => { throw e; }));
  });
  button("Install udev rules", 736, 144, () => hub.invoke("install_udev_rules", {}));
  row.append(address, status, releases);
  root.appendChild(row);

  hub.event.listen("update_progress", (p) => { progress = `${p.message} ${p.progress}%`; show(""); });
  hub.event.listen("firmware_step", (s) => { step = `step=${s.step} status=${s.status}${s.code ? ` code=${s.code}` : ""}`; show(""); });
  hub.invoke("get_firmware_releases", {}).then((list) => {
    releases.replaceChildren(...list.map((r) => {
      const li = document.createElement("li");
      li.textContent = `${r.version} ${r.hash} ${r.build_date}`;
      return li;
    }));
  }, () => {});
  return Promise.resolve();
}
