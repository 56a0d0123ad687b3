// A standing Agent whose program has no chat works in a terminal pane of its
// own: a fake `gemini` on the program's search path starts in it with the
// Agent's brief typed in, and answers what the user types; the pane says it
// started fresh. Its Auto restart, without a run of Auto registered on the pane,
// restarts nothing and says the request is no longer active.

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

test("the Auto restart of an Agent's terminal without an Auto run restarts nothing", async () => {
  const session = await app.session.execute('return document.querySelector(".vz-agents-terminal .vz-terminal").dataset.sessionId;');
  await typeInto(app, 'input[aria-label="Auto objective"]', "Watch the nightly build");
  await clickNamed(app, '[aria-label="Auto"] button', "Restart with Auto");
  const alert = await waitWith(app, "the answer", `return (() => {
    const alert = document.querySelector('[aria-label="Auto"] [role=alert]');
    return alert ? { kind: alert.dataset.kind, text: alert.textContent } : null;
  })();`);
  assert.deepEqual(alert, { kind: "error", text: "That Auto request is no longer active." });
  await painted(app);
  await app.screenshot("auto-stale");
  // The Agent's terminal goes on as it was.
  assert.equal(await app.session.execute('return document.querySelector(".vz-agents-terminal .vz-terminal").dataset.sessionId;'), session);
  await app.click(".vz-agents-terminal .vz-terminal");
  await type(app, "still here");
  await type(app, kEnter);
  await waitForRow(app, 0, "gemini heard: still here");
});
