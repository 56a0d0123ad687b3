// The agent programs list on the Agents home of the real window: a missing
// program is installed from its row after the page showed the exact line
// the core planned from its engine catalog, real npm runs it in an install
// terminal against a loopback stand-in of the registry, and the list then
// shows the program installed, among the installed ones first.
// Commands served: get_agent_availability, probe_agent_availability,
// reprobe_agent_availability, plan_agent_install, start_agent_install,
// complete_agent_install.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { clickNamed, installFakeClaude, waitWith } from "./support/chat.mjs";
import { runOnAgentsScreen } from "./support/agents.mjs";
import { kPackage, startRegistry, useRegistry } from "./support/npm_registry.mjs";

let registry;
const requests = [];
let app;

before(async () => {
  registry = await startRegistry(requests);
});
after(() => registry?.close());

runOnAgentsScreen(
  "agent_program_list",
  (started) => {
    installFakeClaude(started);
    useRegistry(started.home, registry);
  },
  (started) => ({ app } = started),
);

const row = '.vz-agent-program-list li[data-engine="gemini"]';
const order = () =>
  app.session.execute('return [...document.querySelectorAll(".vz-agent-program-list li")].map((li) => li.dataset.engine + ":" + li.dataset.installed);');

test("a missing program is installed from the list after its line was shown, and is listed as installed", async () => {
  await waitWith(app, "the probe's answer in the list", `return document.querySelector(arguments[0])?.dataset.installed === "false" || null;`, [row]);
  const before = await order();
  assert.equal(before[0], "claude-code:true", JSON.stringify(before));
  // A click that the page lost while the list was drawn again (the probe's
  // answer coming in) opens nothing: the user clicks again.
  const planned = `return document.querySelector(arguments[0] + " .vz-agents-install")?.textContent || null;`;
  let line = null;
  for (let attempt = 1; line === null; attempt++) {
    await clickNamed(app, `${row} button`, "Install…");
    line = await waitWith(app, "the planned line", planned, [row], attempt < 3 ? 5000 : 30000).catch((error) => {
      if (attempt >= 3) throw error;
      return null;
    });
  }
  assert.equal(line, `npm install -g ${kPackage}`);
  await clickNamed(app, `${row} button`, "Install Gemini CLI…");
  assert.deepEqual(requests, [], "nothing ran before the confirmation");
  await clickNamed(app, `${row} .vz-agents-install-confirm button`, "Run the install");
  await waitWith(app, "the install terminal", `return document.querySelector(arguments[0] + " .vz-agents-install-terminal .vz-terminal") ? true : null;`, [row]);
  await app.screenshot("installing");
  await waitWith(app, "the program installed", `return document.querySelector(arguments[0])?.dataset.installed === "true" || null;`, [row], 120000);
  const after = await order();
  assert.deepEqual(after.slice(0, 2).sort(), ["claude-code:true", "gemini:true"], JSON.stringify(after));
  assert.match(await app.session.execute(`return document.querySelector(arguments[0]).textContent;`, [row]), /Gemini CLI is installed\./);
  await app.screenshot("installed");
});
