// What the user looks at rings no bell, in the real window with the Agent
// tests' fake `claude`: a turn that ends in the Agent's chat shown on its
// screen, or in a chat shown in a pane of the Chat screen's grid, adds no
// unread record; a turn of an Agent's chat that ends while the chat is not
// shown (the user moved to the Chat screen) rings the bell with one.

import assert from "node:assert/strict";
import { test } from "node:test";

import { clickNamed, feed, openChatScreen, startChat, turnEnded, type, waitWith } from "./support/chat.mjs";
import { createAgent, focusMainWindow, installAgentClaude, runOnAgentsScreen } from "./support/agents.mjs";
import { until } from "./support/processes.mjs";

const kBell = ".vz-bell > button";

let control;
let app;
let desktop;

runOnAgentsScreen("notification_attention", (made) => {
  desktop = made;
  control = installAgentClaude(made);
}, (started) => ({ app } = started));

const snapshot = async () => {
  const answer = await app.invoke("notifications_snapshot", { request: { supportedSchemaVersion: 1 } });
  assert.ok("ok" in answer, JSON.stringify(answer.error));
  return answer.ok;
};
const bellLabel = () => app.session.execute(`return document.querySelector(${JSON.stringify(kBell)})?.getAttribute("aria-label") ?? null;`);

// Waits until the centre holds `count` records and answers the snapshot.
const records = (count) =>
  until(`${count} notification records`, async () => {
    const now = await snapshot();
    return now.records.length >= count ? now : undefined;
  }, 60000, 200);

// Waits until the centre has taken a report of the window that changed what
// it shows (the report raises the snapshot's revision).
const reported = (revision) =>
  until("the window's report of what it shows", async () => ((await snapshot()).revision > revision ? true : undefined), 30000, 100);

// Sends `prompt` in the Agent's open chat, started anew, once the centre
// knows the new chat is shown: a user cannot type before the window's
// report, but the test types at once, and on a loaded machine the fake
// program's turn could otherwise end before the report arrives.
async function sendInNewChat(prompt) {
  const before = await app.session.execute('return document.querySelector(".vz-chat-view")?.dataset.threadId ?? null;');
  const { revision } = await snapshot();
  await clickNamed(app, ".vz-agents-chat-bar button", "New chat");
  await waitWith(
    app,
    "the new chat",
    'const id = document.querySelector(".vz-chat-view")?.dataset.threadId; return id && id !== arguments[0] ? id : null;',
    [before],
  );
  await reported(revision);
  await type(app, ".vz-chat-composer textarea", prompt);
  await clickNamed(app, ".vz-chat-composer button", "Send");
  await waitWith(app, "the sent message", 'return document.querySelector(".vz-chat-item-user") ? true : null;');
}

test("a turn that ends in the Agent's chat shown on its screen adds no unread record", async () => {
  await focusMainWindow(desktop, app);
  await createAgent(app, { name: "Scout", purpose: "Looks things up" });
  await sendInNewChat("hello there");
  await turnEnded(app);
  const seen = await records(1);
  assert.equal(seen.records[0].target.source, "agentChat");
  assert.equal(seen.records[0].isRead, true, JSON.stringify(seen.records[0]));
  assert.equal(seen.unreadCount, 0);
  assert.equal(await bellLabel(), "Notifications");
  await app.screenshot("agent-chat-shown");
});

// The Agent's slow turn ends once the user has moved to the Chat screen,
// where a general chat's turn has ended in the grid's pane meanwhile: the
// Agent's record rings, the pane's (where there is one) does not.
test("a turn in a pane of the Chat screen adds no unread record, and one whose chat is not shown rings", async () => {
  // Still on Scout's page, where the last test left the window.
  await clickNamed(app, '[aria-label="Agent sections"] button', "Chats");
  await sendInNewChat("slow reply");
  feed(control, "Working on it");
  const { revision } = await snapshot();
  await openChatScreen(app);
  await reported(revision);
  await startChat(app, "claude");
  await type(app, ".vz-chat-composer textarea", "hello again");
  await clickNamed(app, ".vz-chat-composer button", "Send");
  await turnEnded(app);

  feed(control, "END");
  const rang = await until("the Agent's record", async () => {
    const now = await snapshot();
    return now.records.filter((record) => record.target.source === "agentChat").length >= 2 ? now : undefined;
  }, 60000, 200);
  const [newest] = rang.records.filter((record) => record.target.source === "agentChat");
  assert.equal(newest.isRead, false, JSON.stringify(newest));
  const panes = rang.records.filter((record) => record.target.source === "codeThread");
  assert.ok(panes.every((record) => record.isRead), JSON.stringify(panes));
  assert.equal(rang.unreadCount, 1);
  await app.waitFor("the bell's count", `return document.querySelector(${JSON.stringify(kBell)})?.getAttribute("aria-label") === "Notifications, 1 unread" || null;`);
  await app.screenshot("bell-rang");
});
