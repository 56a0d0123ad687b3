// Installing a missing agent program from the Agents screen in the real
// window: an Agent's program is missing, the page shows the exact line the
// core plans from its engine catalog, the user confirms it, and real npm
// runs it in an install terminal. The npm registry is the only thing faked:
// a stand-in on loopback serves the package (named as the catalog names it)
// from a tarball made here, so no network is used. When npm ends, the core
// looks for the program again and the page no longer calls it missing.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { clickNamed, installFakeClaude, waitWith } from "./support/chat.mjs";
import { createAgent, runOnAgentsScreen } from "./support/agents.mjs";
import { kPackage, startRegistry, useRegistry } from "./support/npm_registry.mjs";
import { waitForRow } from "./support/workspace.mjs";

let registry;
const requests = [];
let desktop;
let app;

before(async () => {
  registry = await startRegistry(requests);
});
after(() => registry?.close());

// The program's home gets claude (so the screen has one program) and an npm
// configuration that installs into ~/.local and asks the stand-in.
runOnAgentsScreen(
  "agent_installs",
  (started) => {
    installFakeClaude(started);
    useRegistry(started.home, registry);
  },
  (started) => ({ desktop, app } = started),
);

test("a missing program is installed in a terminal after the user saw and confirmed its command", async () => {
  await createAgent(app, { name: "Writer", purpose: "Drafts posts", engine: "gemini" });
  await waitWith(app, "the missing program with the planned line", `const block = document.querySelector(".vz-agents-detail .vz-agents-missing-program");
    const text = block?.textContent ?? "";
    return text.includes("Gemini CLI (gemini) is not installed") && block.querySelector(".vz-agents-install")?.textContent === "npm install -g ${kPackage}" || null;`);
  await app.screenshot("missing");

  await clickNamed(app, ".vz-agents-detail .vz-agents-program-install button", "Install Gemini CLI…");
  const shown = await waitWith(app, "the confirmation", 'return document.querySelector(".vz-agents-install-confirm code")?.textContent || null;');
  assert.equal(shown, `npm install -g ${kPackage}`, "the exact line is shown before anything runs");
  assert.deepEqual(requests, [], "nothing ran before the confirmation");
  await clickNamed(app, ".vz-agents-install-confirm button", "Run the install");

  await waitWith(app, "the install terminal", 'return document.querySelector(".vz-agents-install-terminal .vz-terminal") ? true : null;');
  await app.screenshot("installing");
  // The completion's fresh probe finds it: the page no longer calls it missing.
  await waitWith(
    app,
    "the program no longer missing",
    'return document.querySelector(".vz-agents-detail-title") && !document.querySelector(".vz-agents-detail .vz-agents-missing") || null;',
    [],
    120000,
  );
  assert.ok(existsSync(join(desktop.home, ".local", "bin", "gemini")), "npm put the program on the search path");
  assert.ok(requests.some((url) => decodeURIComponent(url) === `/${kPackage}`), `the stand-in was asked: ${requests}`);
  const listed = await app.session.execute('return document.querySelector(\'select[aria-label="Agent program"] option[value="gemini"]\')?.textContent ?? null;');
  assert.notEqual(listed, "Gemini CLI (not installed)");

  // The Agent's own terminal, started again, finds the new program at once.
  await clickNamed(app, ".vz-agents-detail .vz-terminal-ended button", "Restart");
  await waitForRow(app, 0, "gemini stand-in", "the installed program running in the Agent's terminal");
  await app.screenshot("installed");
});
