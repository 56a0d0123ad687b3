// The conversations menu of an agent pane in the real window, with a fake
// `claude` on the program's search path: the focused Claude Code pane's
// menu offers resuming its conversation and starting fresh, and the choice
// is recorded for the pane's next start.
// Commands served: agent_pane_history, agent_pane_resume_choice.

import assert from "node:assert/strict";
import { test } from "node:test";

import { clickNamed, waitWith } from "./support/chat.mjs";
import { launchClaudeSeat, runWithClaudeWorkspace } from "./support/agents.mjs";
import { waitForRow } from "./support/workspace.mjs";

const kWorkspaceId = "5b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e";

let app;

runWithClaudeWorkspace("pane_conversations", kWorkspaceId, (started) => ({ app } = started));

test("an agent pane's menu starts its next run fresh", async () => {
  await launchClaudeSeat(app, kWorkspaceId);
  await waitForRow(app, 0, "fake claude code ready");

  await clickNamed(app, ".vz-pane-conversations button", "Conversations");
  const items = await waitWith(
    app,
    "the pane's menu",
    `const items = [...document.querySelectorAll('[aria-label="Conversations of this pane"] [role=menuitem]')].map((i) => i.textContent);
     return items.length ? items : null;`,
  );
  assert.deepEqual(items.slice(0, 2), ["Resume the conversation", "Start fresh"]);
  await app.screenshot("menu");
  await clickNamed(app, '[aria-label="Conversations of this pane"] [role=menuitem]', "Start fresh");
  const said = await waitWith(app, "the choice's answer", 'return document.querySelector(".vz-pane-conversations [role=status]")?.textContent || null;');
  assert.equal(said, "The pane follows this choice the next time its agent starts.");
});
