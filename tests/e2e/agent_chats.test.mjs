// An Agent's chats in the real window, with a fake `claude` on the
// program's search path: two chats in its strip, reordered and still in
// that order after a restart; a chat renamed, its model and plan changed,
// archived and restored from the Agent's shelf, found by search and
// deleted; and the rail showing the Agent at work while a reply streams.

import assert from "node:assert/strict";
import { test } from "node:test";

import { clickNamed, feed, installFakeClaude, type, waitWith } from "./support/chat.mjs";
import { createAgent, kKeys, openAgent, runOnAgentsScreen } from "./support/agents.mjs";
import { until } from "./support/processes.mjs";

let desktop;
let control;
let app;

runOnAgentsScreen("agent_chats", (home) => (control = installFakeClaude(home)), (started) => ({ desktop, app } = started));

const tabs = () =>
  app.session.execute(`return [...document.querySelectorAll('[aria-label="Agent chats"] [role=tab]')].map((t) => t.textContent);`);

function waitTabs(titles) {
  return waitWith(
    app,
    `the tabs ${JSON.stringify(titles)}`,
    `return JSON.stringify([...document.querySelectorAll('[aria-label="Agent chats"] [role=tab]')].map((t) => t.textContent)) === arguments[0] || null;`,
    [JSON.stringify(titles)],
  );
}

// Opens a new chat from the strip and sends `prompt` in it; answers the
// chat's id.
async function chatWith(prompt) {
  const before = await app.session.execute('return document.querySelector(".vz-chat-view")?.dataset.threadId ?? null;');
  await clickNamed(app, ".vz-agents-chat-bar button", "New chat");
  const id = await waitWith(
    app,
    "the new chat",
    'const id = document.querySelector(".vz-chat-view")?.dataset.threadId; return id && id !== arguments[0] ? id : null;',
    [before],
  );
  await type(app, ".vz-chat-composer textarea", prompt);
  await clickNamed(app, ".vz-chat-composer button", "Send");
  await waitWith(app, "the sent message", 'return document.querySelector(".vz-chat-item-user") ? true : null;');
  return id;
}

// Waits until the core has ended the chat's turn, then shows the chat as
// stored (the strip's view reads it again when it opens).
async function turnDone(threadId) {
  const agentId = await app.session.execute('return document.querySelector(".vz-agents-detail").dataset.agentId;');
  await until("the turn to end", async () => {
    const answer = await app.invoke("load_agent_chat_thread", { request: { supportedSchemaVersion: 1, agentId, threadId } });
    return answer.ok && answer.ok.status !== "running" && answer.ok.status !== "waiting" ? true : undefined;
  }, 60000, 200);
  await clickNamed(app, '[aria-label="Agent sections"] button', "Profile");
  await clickNamed(app, '[aria-label="Agent sections"] button', "Chats");
  await app.waitFor("the chat again", 'return document.querySelector(".vz-chat-title") ? true : null;');
}

async function renameOpenChat(title) {
  await app.click(".vz-chat-title-edit");
  await type(app, '.vz-chat-header input[aria-label="Chat title"]', title);
  await clickNamed(app, ".vz-chat-header button", "Save");
  await waitWith(app, `the tab ${title}`, `return [...document.querySelectorAll('[aria-label="Agent chats"] [role=tab]')].some((t) => t.textContent === arguments[0]) || null;`, [title]);
}

test("an Agent chats in two tabs that keep the order the user gives them", async () => {
  await createAgent(app, { name: "Helper", purpose: "Answers questions" });
  await openAgent(app, "Helper", "Chats");
  await turnDone(await chatWith("hello there"));
  await renameOpenChat("First");
  await turnDone(await chatWith("hello again"));
  await waitWith(app, "two chats", `return document.querySelectorAll('[aria-label="Agent chats"] [role=tab]').length === 2 || null;`);
  await renameOpenChat("Second");
  const order = await tabs();
  await app.screenshot("two-tabs");

  // The first tab moves one place to the right.
  const first = await app.session.find('[aria-label="Agent chats"] [role=tab]');
  await app.session.execute("arguments[0].focus(); return true;", [{ "element-6066-11e4-a52e-4f735466cecf": first }]);
  await app.session.press(kKeys.right, [kKeys.alt]);
  await waitTabs([order[1], order[0]]);
});

test("a chat's model and plan change, and it is archived, restored, found and deleted", async () => {
  await clickNamed(app, '[aria-label="Agent chats"] [role=tab]', "First");
  await app.waitFor("the chat First", 'return document.querySelector(".vz-chat-title")?.firstChild.textContent === "First" || null;');
  await app.click('.vz-chat-settings input[aria-label="Plan mode"]');
  await app.waitFor("plan on", 'return document.querySelector(".vz-chat-settings input[aria-label=\\"Plan mode\\"]").checked || null;');
  await app.click('.vz-chat-settings select[aria-label="Engine"] option[value="codex"]');
  await app.waitFor("codex chosen", 'return document.querySelector(".vz-chat-settings select[aria-label=\\"Engine\\"]").value === "codex" || null;');
  await app.screenshot("settings");

  await clickNamed(app, ".vz-agents-chat-actions button", "Archive chat");
  await waitTabs(["Second"]);
  await clickNamed(app, ".vz-agents-chat-bar [role=tab]", "Archive");
  await clickNamed(app, '[aria-label="Archived chats"] button', "Restore First");
  await waitWith(app, "the restored tab", `return [...document.querySelectorAll('[aria-label="Agent chats"] [role=tab]')].some((t) => t.textContent === "First") || null;`);

  await clickNamed(app, ".vz-agents-chat-bar [role=tab]", "Search");
  await type(app, 'input[aria-label="Search chats"]', "again");
  await clickNamed(app, ".vz-chat-search button", "Search");
  await waitWith(app, "a search hit", "return document.querySelector('[aria-label=\"Search results\"] .vz-chat-history-title')?.textContent === 'Second' || null;");
  await app.screenshot("search");
  await app.click('[aria-label="Search results"] button:not([disabled])');

  await app.waitFor("the chat Second", 'return document.querySelector(".vz-chat-title")?.firstChild.textContent === "Second" || null;');
  await clickNamed(app, ".vz-agents-chat-actions button", "Delete chat");
  await clickNamed(app, '[aria-label="Confirm delete"] button', "Delete chat");
  await waitTabs(["First"]);
});

test("the rail shows the Agent at work while a reply streams", async () => {
  await chatWith("slow answer please");
  await waitWith(app, "the Agent at work", 'return document.querySelector(".vz-agents-rail-badge")?.textContent.includes("running") || null;');
  await app.screenshot("at-work");
  await feed(control, "Done");
  await feed(control, "END");
  await waitWith(app, "the Agent at rest", 'return document.querySelector(".vz-agents-rail-badge")?.textContent.includes("running") ? null : true;').catch(async (error) => {
    await app.screenshot("still-at-work");
    error.message += `; activity ${JSON.stringify(await app.invoke("list_agent_rail_activity", { request: { supportedSchemaVersion: 1 } }))}`;
    throw error;
  });
});

test("the chats and their order are still there after a restart", async () => {
  const before = await tabs();
  await app.quit();
  app = await desktop.launch();
  await app.ready();
  await openAgent(app, "Helper", "Chats");
  await waitTabs(before);
  assert.equal(before.length, 2);
  await app.screenshot("restarted");
});
