// Where the hub's log file is, and its last lines.
export async function logPath(hub) {
  const dir = await hub.call("path.resolve_directory", { directory: "AppLog" });
  const entries = await hub.call("fs.read_dir", { path: dir });
  const file = (entries || []).find((e) => e.isFile && e.name.endsWith(".log"));
  if (!file) throw `no log file in ${dir} yet`;
  return `${dir}/${file.name}`;
}

export async function logTail(hub, count = 1000) {
  const path = await logPath(hub);
  const text = await hub.call("fs.read_text_file", { path });
  const lines = String(text).split("\n").filter((l) => l.length);
  return { path, lines: lines.slice(-count) };
}
