// The main page's firmware panel: where the firmware comes from, the arm to
// update or the grip on its cable, a question before anything is written,
// the update's progress and step in words, its outcome, the udev rules, and
// the published releases.
import { deviceLabel, errorText, firmwareFailureText, progressText, stepText, udevErrorText } from "/assets/texts.js";
import { button, el, fillSelect, labelled, panel, question } from "/assets/ui.js";

export function startFirmware(hub, devices, table) {
  const p = panel("firmware", "Firmware");
  const address = el("input", { id: "firmware-address", type: "text", placeholder: "https://…/firmware.zip",
    autocomplete: "off", spellcheck: "false" });
  const arm = el("select", { id: "firmware-arm", class: "device-choice" });
  const gripNote = el("span", { id: "firmware-grip-note", class: "note" });
  const bar = el("progress", { id: "firmware-progress", max: "100", value: "0" });
  const progress = el("span", { id: "firmware-progress-text" });
  const step = el("p", { id: "firmware-step" });
  const status = el("p", { id: "firmware-status", role: "status", "aria-live": "polite" });
  // Writing firmware is the one thing here that can leave a device unusable: asked first.
  const { node: confirm, ask } = question("firmware", "Write firmware");
  const releases = el("ul", { id: "firmware-releases" });
  let busy = false, gripDirect = false;

  const show = (text, failed) => {
    status.textContent = text;
    status.classList.toggle("failed", !!failed);
  };
  const resetProgress = () => {
    progress.textContent = "";
    bar.value = 0;
  };
  const clear = () => {
    show("", false);
    step.textContent = "";
    resetProgress();
  };
  // A failed update's last progress ("Downloading the firmware (0%)") is not
  // where it is: the failure says what happened.
  const showFailure = (text) => {
    resetProgress();
    show(text, true);
  };
  const controls = [];
  const enable = () => {
    for (const c of controls) c.disabled = busy;
    gripButton.disabled = busy || !gripDirect;
  };
  const action = (id, label, work) => {
    const b = button(id, label, async () => {
      if (busy) return;
      clear();
      busy = true;
      enable();
      try {
        await work();
      } finally {
        busy = false;
        enable();
      }
    });
    controls.push(b);
    return b;
  };
  const where = () => {
    const text = address.value.trim();
    if (!text) throw "Enter the address of the firmware first";
    return text;
  };
  const warning = "Keep it connected until the update ends: unplugging it while the firmware is written can leave it unusable.";

  const armButton = action("firmware-update-arm", "Update arm", async () => {
    let from, id;
    try {
      from = where();
      id = arm.value;
      if (!id) throw "Connect an arm first";
    } catch (e) {
      return show(errorText(e), true);
    }
    if (!(await ask(`Write the firmware from ${from} to arm ${deviceLabel(devices.arms, id)}? ${warning}`))) return show("Update cancelled", false);
    try {
      const answer = await hub.invoke("update_device_firmware", { deviceId: id, firmwareVersion: from });
      show(typeof answer === "string" && answer ? answer : "Firmware updated", false);
    } catch (e) {
      showFailure(firmwareFailureText(e));
    }
  });
  // The hub gives the serial ports back itself once the last update running
  // ended: a page turning them on here could hand them to the service while
  // an arm update still runs.
  const gripButton = action("firmware-update-grip", "Update grip", async () => {
    let from;
    try {
      from = where();
    } catch (e) {
      return show(errorText(e), true);
    }
    if (!(await ask(`Write the firmware from ${from} to the VaveRode on its USB cable? ${warning}`)))
      return show("Update cancelled", false);
    try {
      await hub.invoke("update_vaverode_firmware", { bin: from });
      show("Grip firmware updated", false);
    } catch (e) {
      showFailure(firmwareFailureText(e));
    }
  });
  const udev = action("firmware-install-udev-rules", "Install udev rules", () =>
    hub.invoke("install_udev_rules", {}).then(() => show("udev rules installed", false), (e) => show(udevErrorText(e), true)));

  // A grip is offered only while one is on its own USB cable, not behind its dongle.
  const checkGrip = async () => {
    if (busy) return;
    gripDirect = await hub.invoke("check_vaverode_direct_usb", {}).then((v) => v === true, () => false);
    gripNote.textContent = gripDirect ? "VaveRode on its USB cable: ready to update"
      : "To update a VaveRode, connect it by its own USB cable (not through the wireless dongle)";
    enable();
  };
  checkGrip();
  setInterval(checkGrip, 1500);
  devices.onChange.push(() => fillSelect(arm, devices.arms, (d) => `${d.name} (${d.id})`));

  // Only an update under way reports progress; a late report of one that
  // ended is not shown over its outcome.
  hub.event.listen("update_progress", (m) => {
    if (!busy || !m || typeof m !== "object") return;
    const n = Math.max(0, Math.min(100, Number(m.progress) || 0));
    bar.value = n;
    progress.textContent = `${progressText(table, m.message)} (${n}%)`;
  });
  hub.event.listen("firmware_step", (s) => { if (busy) step.textContent = stepText(s); });

  // The controls first: what an update reports below them never moves them.
  p.append(el("div", { class: "row" }, labelled(address, "Firmware address (URL of the archive or image)")),
    el("div", { class: "row" }, labelled(arm, "Arm"), armButton),
    el("div", { class: "row" }, gripButton, gripNote),
    el("div", { class: "row" }, udev, el("span", { class: "note" }, "lets the updater reach the arm's boot loader")),
    confirm, el("div", { class: "row" }, bar, progress), step, status,
    el("h3", {}, "Published releases"), releases);
  enable();
  hub.invoke("get_firmware_releases", {}).then((list) => {
    releases.replaceChildren(...(list || []).map((r) => el("li", {}, `${r.version} · built ${r.build_date} · ${r.hash}`)));
    if (!releases.children.length) releases.append(el("li", {}, "No release published"));
  }, (e) => releases.replaceChildren(el("li", {}, `The release list could not be read: ${errorText(e)}`)));
  return p;
}
