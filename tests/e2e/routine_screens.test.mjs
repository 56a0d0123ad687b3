// Routines from the screens of the real window, with a fake `claude` on the
// program's search path: a routine made from an Agent's page, run now from
// its row (one chat), its chat opened from the row, paused from the Routines
// screen and deleted once the desktop's own dialog is confirmed. (The same
// run request sent twice is routines.test.mjs's.)
// Commands served: list_routines, create_routine, set_routine_enabled,
// run_routine_now, delete_routine, list_agent_arrangement.

import assert from "node:assert/strict";
import { test } from "node:test";

import { clickNamed, type, waitWith } from "./support/chat.mjs";
import { answerDialog, createAgent, installAgentClaude, painted, runOnAgentsScreen } from "./support/agents.mjs";

let desktop;
let app;

runOnAgentsScreen("routine_screens", (home) => installAgentClaude(home), (started) => ({ desktop, app } = started));

const rowText = (name) =>
  app.session.execute(
    `return [...document.querySelectorAll(".vz-routine")].find((r) => r.querySelector("strong")?.textContent === arguments[0])?.textContent ?? null;`,
    [name],
  );

function waitRow(name, what, test) {
  return waitWith(
    app,
    what,
    `const row = [...document.querySelectorAll(".vz-routine")].find((r) => r.querySelector("strong")?.textContent === arguments[0]);
     return row && (${test})(row) ? row.textContent : null;`,
    [name],
  );
}

async function chatsOf(agentId) {
  const listed = await app.invoke("list_agent_chat_summaries", { request: { supportedSchemaVersion: 1, agentId } });
  assert.ok(listed.ok, JSON.stringify(listed.error));
  return listed.ok.summaries;
}

test("a routine made on an Agent's page runs now once, opens its chat, pauses and goes once confirmed", async () => {
  await createAgent(app, { name: "Digest writer", purpose: "Writes the morning digest." });
  const agentId = await app.session.execute('return document.querySelector(".vz-agents-detail")?.dataset.agentId;');
  await clickNamed(app, '[aria-label="Agent sections"] button', "Routines");
  await clickNamed(app, ".vz-routines-head button", "New routine");
  await type(app, ".vz-routine-editor > label:first-of-type input", "Digest");
  await type(app, ".vz-routine-editor textarea", "Sum up the inbox.");
  await clickNamed(app, ".vz-routine-editor button", "Create routine");
  assert.match(await waitRow("Digest", "the new routine", "() => true"), /Every hour · Next run/);
  await app.screenshot("created");

  await clickNamed(app, ".vz-routine button", "Run now");
  await waitRow("Digest", "the routine's last run", '(row) => row.querySelector("button.vz-link")');
  const chats = await chatsOf(agentId);
  assert.equal(chats.length, 1, JSON.stringify(chats));
  const listed = await app.invoke("list_routines", { request: { supportedSchemaVersion: 1 } });
  assert.equal(listed.ok?.routines[0]?.lastRunThreadId, chats[0].id, JSON.stringify(listed));

  await clickNamed(app, ".vz-routine button.vz-link", "Open its chat");
  await waitWith(app, "the routine's chat", `return document.querySelector('[aria-label="Agent chats"] [role=tab][aria-selected=true]') ? true : null;`);
  await app.screenshot("its-chat");

  await clickNamed(app, ".vz-rail-item", "Routines");
  // The row names its Agent once the screen's Agents are in as well.
  assert.match(await waitRow("Digest", "the Routines screen", '(row) => row.textContent.includes("Digest writer")'), /Digest writer/);
  // The Routines screen's own row: the Agent's page may still be leaving.
  await clickNamed(app, ".vz-routines-page .vz-routine button", "Pause");
  await waitRow("Digest", "the paused routine", '(row) => row.dataset.enabled === "false"');
  await painted(app);
  await app.screenshot("paused");

  await clickNamed(app, ".vz-routines-page .vz-routine button", "Delete");
  await answerDialog(desktop, 'Delete "Digest"', true, app);
  await waitWith(app, "the routine gone", 'return document.querySelector(".vz-routine") ? null : true;');
  assert.equal(await rowText("Digest"), null);
});
