// The debug window's words for the pointing device's states: run with
// `node hid_states_test.mjs <hub/ui/assets/hid-states.js> <hub/src/hid/manager/state_machine.cpp>`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const [module, engine] = process.argv.slice(-2);
const { stateWords } = await import(`data:text/javascript,${encodeURIComponent(readFileSync(module, "utf8"))}`);

// The names the engine publishes, from its own table.
function engineNames() {
  const text = readFileSync(engine, "utf8");
  const table = text.slice(text.indexOf("names{"), text.indexOf("};", text.indexOf("names{")));
  return [...table.matchAll(/"([A-Za-z]+)"/g)].map((m) => m[1]);
}

test("every state the engine publishes reads in words, without its internal name", () => {
  const names = engineNames();
  assert.ok(names.includes("MovingToIdle") && names.includes("None"), `the engine's names are found: ${names}`);
  for (const name of names) {
    const words = stateWords(name);
    assert.ok(!words.split(/[^A-Za-z]+/).includes(name), `${name} reads "${words}"`);
    assert.match(words, /^[a-z][a-z' :,-]+$/, `${name} reads "${words}"`);
  }
});
