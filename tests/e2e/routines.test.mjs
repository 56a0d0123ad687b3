// A routine run now and deleted through the real program, with a fake
// `claude` on its search path: the run starts the routine's chat once and a
// repeated request answers from its receipt; the deletion asks the desktop's
// own dialog and removes the routine only once the builder confirmed it.

import assert from "node:assert/strict";
import { test } from "node:test";

import { answerDialog, installAgentClaude, runOnAgentsScreen } from "./support/agents.mjs";

let desktop;
let app;

runOnAgentsScreen("routines", (home) => installAgentClaude(home), (started) => ({ desktop, app } = started));

async function ok(command, request) {
  const answer = await app.invoke(command, { request });
  assert.ok(answer.ok, `${command}: ${JSON.stringify(answer.error)}`);
  return answer.ok;
}

async function revision(agentId) {
  const listed = await ok("list_routines", { supportedSchemaVersion: 1 });
  return listed.agentRevisions.find((entry) => entry.agentId === agentId).revision;
}

// Starts a deletion, whose answer waits for the dialog; awaited with the
// answer.
async function startDeletion(request) {
  await app.session.execute(
    `window.__vzDeletion = null;
     window.__VZ_SHELL__.invoke("delete_routine", { request: arguments[0] }).then(
       (ok) => { window.__vzDeletion = { ok }; }, (error) => { window.__vzDeletion = { error }; });
     return true;`,
    [request],
  );
  return () => app.waitFor("the deletion's answer", "return window.__vzDeletion;");
}

test("a routine runs now once, and goes only once its deletion is confirmed", async () => {
  const agent = await ok("create_agent", {
    supportedSchemaVersion: 1,
    name: "Digest writer",
    engine: "claude-code",
    purpose: "Writes the morning digest.",
    confirmedByBuilder: true,
  });
  const created = await ok("create_routine", {
    supportedSchemaVersion: 1,
    agentId: agent.id,
    expectedRevision: await revision(agent.id),
    draft: { name: "Digest", prompt: "Sum up the inbox.", cadence: { kind: "interval", seconds: 3600 } },
  });
  const routine = created.routines[0];

  const request = {
    supportedSchemaVersion: 1,
    agentId: agent.id,
    routineId: routine.id,
    expectedRevision: await revision(agent.id),
    requestId: globalThis.crypto.randomUUID(),
  };
  const run = await ok("run_routine_now", request);
  assert.equal(run.started, true);
  assert.equal(run.replayed, false);
  assert.ok(run.threadId && run.runId);
  assert.equal(run.snapshot.routines[0].lastRunThreadId, run.threadId);

  // The answer lost and the same request sent again: the first run answers.
  const again = await ok("run_routine_now", request);
  assert.deepEqual([again.started, again.replayed, again.threadId, again.runId], [false, true, run.threadId, null]);

  const deletion = { supportedSchemaVersion: 1, agentId: agent.id, routineId: routine.id, expectedRevision: await revision(agent.id) };
  let answered = await startDeletion(deletion);
  await answerDialog(desktop, 'Delete "Digest"', false, app);
  const kept = await answered();
  assert.equal(kept.ok?.deleted, false, JSON.stringify(kept));
  assert.equal(kept.ok.snapshot.routines.length, 1);

  answered = await startDeletion(deletion);
  await answerDialog(desktop, 'Delete "Digest"', true, app);
  const removed = await answered();
  assert.equal(removed.ok?.deleted, true, JSON.stringify(removed));
  assert.deepEqual(removed.ok.snapshot.routines, []);
  await app.screenshot("deleted");
});
