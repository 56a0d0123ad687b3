// A standing Agent whose program has no chat works in a terminal pane of its
// own: a fake `gemini` on the program's search path starts in it with the
// Agent's brief typed in, and answers what the user types. The autopilot
// restart of such a pane is not in this build and says so.

import assert from "node:assert/strict";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { createAgent, openAgent, runOnAgentsScreen } from "./support/agents.mjs";
import { kEnter, kPanes, type, waitForRow } from "./support/workspace.mjs";

let app;

// A program that greets, then echoes every line it reads.
function installFakeGemini(desktop) {
  const bin = join(desktop.home, ".local", "bin");
  mkdirSync(bin, { recursive: true });
  const program = join(bin, "gemini");
  writeFileSync(program, '#!/bin/sh\necho "fake gemini ready"\nwhile IFS= read -r line; do echo "gemini heard: $line"; done\n');
  chmodSync(program, 0o755);
}

runOnAgentsScreen("agent_terminal", installFakeGemini, (started) => ({ app } = started));

test("a standing Gemini Agent's terminal starts with its brief typed in", async () => {
  await createAgent(app, { name: "Sentinel", purpose: "Watch the build logs", engine: "gemini" });
  await openAgent(app, "Sentinel", "Terminal");
  await waitForRow(app, 0, "fake gemini ready").catch(async (error) => {
    await app.screenshot("terminal-not-ready");
    error.message += `; panes ${JSON.stringify(await app.session.execute(kPanes))}`;
    throw error;
  });
  await waitForRow(app, 0, "gemini heard: .*Watch the build logs");
  await app.click(".vz-agents-terminal .vz-terminal");
  await type(app, "status please");
  await type(app, kEnter);
  await waitForRow(app, 0, "gemini heard: status please");
  await app.screenshot("terminal");
});

test("the autopilot restart of an Agent's terminal is not in this build", async () => {
  const answer = await app.invoke("restart_agent_terminal_for_autopilot", { request: {} });
  assert.equal(answer.error?.code, "unavailable", JSON.stringify(answer));
});
