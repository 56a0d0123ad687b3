// A Claude Code seat in a workspace pane of the real window: launched from
// the workspace's Launch form with a fake `claude` on the program's search
// path, it starts with the task typed in and answers what the user types;
// after a restart the start-up question asks about its pane, which waits for
// the answer, then reopens its conversation and says so. A seat of a program
// that is not installed (Aider) is refused with the program named and the
// line that installs it.

import assert from "node:assert/strict";
import { test } from "node:test";

import { clickNamed, type as typeInto } from "./support/chat.mjs";
import { painted, runWithClaudeWorkspace } from "./support/agents.mjs";
import { until } from "./support/processes.mjs";
import { kEnter, kPanes, openWorkspace, type, waitForPhase, waitForRow } from "./support/workspace.mjs";

const kWorkspaceId = "7c2e9a41-3b5d-4f08-a6c1-2d8e4b9f0a13";

let desktop;
let app;

runWithClaudeWorkspace("agent_seats", kWorkspaceId, (started) => ({ desktop, app } = started), () => app);

// The restore line a pane shows, or null.
const restoreOf = (index) =>
  app.session.execute(
    `const line = document.querySelectorAll(".vz-terminal")[${index}]?.querySelector(".vz-terminal-restore");
     return line ? { kind: line.dataset.restore, reason: line.dataset.reason ?? null, text: line.textContent } : null;`,
  );

async function showPanes() {
  return (await app.session.execute(kPanes)).map((pane) => ({ ...pane, rows: pane.rows.filter(Boolean).slice(-6) }));
}

test("a Claude Code seat runs in a workspace pane with its task typed in", async () => {
  await openWorkspace(app, kWorkspaceId);
  await app.click('[data-action="launch"]');
  await app.click('[aria-label="Seat 1"] select[aria-label="Program"] option[value="claude-code"]');
  await typeInto(app, 'textarea[aria-label="Task"]', "Tidy the harbor docs");
  await clickNamed(app, '[aria-label="Launch a session"] button', "Launch");
  await waitForPhase(app, 0, "running");
  await waitForRow(app, 0, "fake claude code ready").catch(async (error) => {
    await app.screenshot("seat-not-ready");
    error.message += `; panes ${JSON.stringify(await showPanes())}`;
    throw error;
  });
  await waitForRow(app, 0, "claude heard: .*Tidy the harbor docs");
  await app.click(".vz-terminal");
  await type(app, "status please");
  await type(app, kEnter);
  await waitForRow(app, 0, "claude heard: status please");
  await painted(app);
  await app.screenshot("seat");
});

test("after a restart the seat's pane says what became of its last session", async () => {
  await app.quit();
  app = await desktop.launch();
  await app.ready();
  await app.waitFor("the workspace", "return document.querySelector('.vz-workspace') ? true : null;");
  // Its conversation can be reopened, so the start-up question asks about
  // it, and the pane waits until the user answers.
  const asked = await app.invoke("resume_prompt_get", { request: { schemaVersion: 1 } });
  assert.equal(asked.ok?.status, "pending", JSON.stringify(asked));
  assert.deepEqual(
    asked.ok.agents.map(({ engine, workspaceName }) => ({ engine, workspaceName })),
    [{ engine: "claude-code", workspaceName: "harbor" }],
  );
  assert.equal(asked.ok.total, 1);
  const answered = await app.invoke("resume_prompt_answer", {
    request: { schemaVersion: 1, choice: "resumeAll", alwaysResume: false },
  });
  assert.equal(answered.ok?.status, "quiet", JSON.stringify(answered));
  await waitForPhase(app, 0, "running");
  const restore = await until("the restore line", async () => (await restoreOf(0)) ?? undefined).catch(async (error) => {
    await app.screenshot("no-restore-line");
    error.message += `; panes ${JSON.stringify(await showPanes())}`;
    throw error;
  });
  await painted(app);
  await app.screenshot("restored");
  // The fake kept the conversation the pane started it with, and its transcript.
  assert.deepEqual(restore, { kind: "resumed", reason: null, text: "Reopened its previous conversation." });

  // A click puts the line away; the pane goes on working.
  await app.click(".vz-terminal-restore");
  assert.equal(await restoreOf(0), null);
  await app.click(".vz-terminal");
  await type(app, "still there");
  await type(app, kEnter);
  await waitForRow(app, 0, "claude heard: still there");
});

test("a seat whose program is not installed says which program and how to install it", async () => {
  await openWorkspace(app, kWorkspaceId);
  await app.click('[data-action="launch"]');
  await app.click('[aria-label="Seat 1"] select[aria-label="Program"] option[value="aider"]');
  await clickNamed(app, '[aria-label="Launch a session"] button', "Launch");
  const said = await app.waitFor(
    "the launch's refusal with the missing program",
    `const notices = [...document.querySelectorAll(".vz-workspace-notices p")].map((line) => line.textContent);
     return notices.some((line) => line.startsWith("Aider (aider) is not installed on this computer.")) ? notices : null;`,
  );
  assert.deepEqual(said, [
    "The requested terminal is not available on this system.",
    "Aider (aider) is not installed on this computer. Install it in a terminal with: curl -LsSf https://aider.chat/install.sh | sh",
  ]);
  await painted(app);
  await app.screenshot("seat-program-missing");
});
