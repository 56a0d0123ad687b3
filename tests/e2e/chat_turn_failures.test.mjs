// Turns that do not end well, in the real window with a fake `claude`: a turn
// stopped from the running list, one stopped from the composer's Stop
// button, and a failing engine's error item; the program goes on serving
// chats afterwards.

import assert from "node:assert/strict";
import { test } from "node:test";

import { isRunning } from "./support/processes.mjs";
import {
  installFakeClaude,
  installFakeCodex,
  lastAssistant,
  newChat,
  send,
  turnEnded,
  waitWith,
  runOnChatScreen,
} from "./support/chat.mjs";

let desktop;
let app;

runOnChatScreen("chat_turn_failures", (home) => {
  installFakeClaude(home);
  installFakeCodex(home);
}, (started) => ({ desktop, app } = started));

test("a running turn shows in the running list and stops from there", async () => {
  const id = await newChat(app, "stop me when you like");
  await lastAssistant(app, "Working on it");
  const row = `[aria-label="Running"] [data-chat-id="${id}"]`;
  await waitWith(app, "the chat in the running list", `return document.querySelector(arguments[0]) ? true : null;`, [row]);
  await app.screenshot("running");
  await app.click(`${row} button[aria-label^="Stop"]`);
  await turnEnded(app);
  await waitWith(app, "the running list to empty", `return document.querySelector(arguments[0]) ? null : true;`, [row]);
});

test("a running turn stops from the composer's Stop button", async () => {
  const id = await newChat(app, "stop me from the composer");
  await lastAssistant(app, "Working on it");
  const row = `[aria-label="Running"] [data-chat-id="${id}"]`;
  await waitWith(app, "the chat in the running list", `return document.querySelector(arguments[0]) ? true : null;`, [row]);
  // While the turn runs the composer offers Stop in place of Send.
  assert.equal(await app.session.execute('return document.querySelector(".vz-chat-composer [type=submit]") === null;'), true);
  await app.screenshot("composer-stop");
  await app.click(".vz-chat-composer .vz-chat-stop");
  await turnEnded(app);
  await waitWith(app, "the running list to empty", `return document.querySelector(arguments[0]) ? null : true;`, [row]);
  // The reply so far stays, and the chat takes the next message.
  assert.deepEqual(
    (await app.session.execute(`return [...document.querySelectorAll(".vz-chat-view .vz-chat-item")].map((e) => e.dataset.kind);`)).slice(0, 2),
    ["user", "assistant"],
  );
  await send(app, "say hello");
  await lastAssistant(app, "Hello from Claude");
  await turnEnded(app);
});

test("a failing engine leaves an error item", async () => {
  await newChat(app, "fail this turn");
  await waitWith(app, "the error item", 'return document.querySelector(".vz-chat-view .vz-chat-item-error")?.textContent || null;');
  await turnEnded(app);
  await app.screenshot("failed");
});

test("the program goes on serving chats", async () => {
  await newChat(app, "say hello");
  await lastAssistant(app, "Hello from Claude");
  await turnEnded(app);
  await newChat(app, "say hello", "codex");
  await lastAssistant(app, "Hello from Codex");
  await turnEnded(app);
  assert.ok(isRunning(app.pid), "the program still runs");
});
