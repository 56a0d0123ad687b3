// A standing Agent whose program has no chat works in a terminal pane of its
// own: a fake `gemini` on the program's search path starts in it with the
// Agent's brief typed in, and answers what the user types; the pane says it
// started fresh. Auto, with no hosted service to ask, stops at once with the
// core's sentence and the terminal goes on.

import assert from "node:assert/strict";
import { test } from "node:test";

import { clickNamed, type as typeInto, waitWith } from "./support/chat.mjs";
import { createAgent, installFakeGemini, openAgent, painted, runOnAgentsScreen } from "./support/agents.mjs";
import { kEnter, kPanes, type, waitForRow } from "./support/workspace.mjs";

let app;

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

test("the pane says it is the Agent's first start in this run", async () => {
  const line = await app.waitFor("the restore line", `return (() => {
    const line = document.querySelector(".vz-agents-terminal .vz-terminal-restore");
    return line ? { kind: line.dataset.restore, reason: line.dataset.reason, text: line.textContent } : null;
  })();`);
  assert.deepEqual(line, { kind: "startedFresh", reason: "namedAgent", text: "Started fresh: its first start in this run of Velmora." });
});

test("Auto without the hosted service stops at once with the core's sentence and leaves the terminal as it was", async () => {
  const session = await app.session.execute('return document.querySelector(".vz-agents-terminal .vz-terminal").dataset.sessionId;');
  await typeInto(app, 'input[aria-label="Auto task"]', "Watch the nightly build");
  await clickNamed(app, '[aria-label="Auto"] button', "Start Auto");
  const sentence = await waitWith(app, "Auto's sentence", `return document.querySelector('[aria-label="Auto"] .vz-hint')?.textContent || null;`);
  const answered = await app.invoke("autopilot_next", { request: { supportedSchemaVersion: 1, agentId: "00000000-0000-4000-8000-000000000001",
    paneId: "00000000-0000-4000-8000-000000000002", sessionId: session, runId: "00000000-0000-4000-8000-000000000003", generation: 1,
    turn: { supportedSchemaVersion: 1, task: "t", mode: "task", engine: "gemini", transcript: "", turnsCompleted: 0, previousPrompts: [],
      objectivesCompleted: 0, completedObjectives: [] } } });
  assert.equal(sentence, answered.error.message, "the sentence is the core's own");
  await waitWith(app, "Auto ready again", `return [...document.querySelectorAll('[aria-label="Auto"] button')].some((b) => b.textContent === "Start Auto") || null;`);
  await painted(app);
  await app.screenshot("auto-offline");
  // The Agent's terminal goes on as it was.
  assert.equal(await app.session.execute('return document.querySelector(".vz-agents-terminal .vz-terminal").dataset.sessionId;'), session);
  await app.click(".vz-agents-terminal .vz-terminal");
  await type(app, "still here");
  await type(app, kEnter);
  await waitForRow(app, 0, "gemini heard: still here");
});
