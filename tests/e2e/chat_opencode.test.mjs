// An OpenCode chat in the real window with the protocol SDK's test agent as
// `opencode` on the program's search path: the reply streams in, a model the
// agent reported is chosen, a command the agent asks permission for is
// allowed from the approval card, after which the turn goes on, and a reply
// handed to the agent piece by piece shows piece by piece.

import assert from "node:assert/strict";
import { test } from "node:test";

import {
  chooseSetting,
  clickNamed,
  feed,
  installSdkOpencode,
  items,
  lastAssistant,
  send,
  startChat,
  turnEnded,
  waitWith,
  runOnChatScreen,
} from "./support/chat.mjs";

let desktop;
let app;
let control;

runOnChatScreen("chat_opencode", (home) => {
  control = installSdkOpencode(home);
}, (started) => ({ desktop, app } = started));

test("an OpenCode chat answers, and an approval answered from its card lets the turn go on", async () => {
  await startChat(app, "opencode");
  // A new chat reads only; OpenCode runs that through a plan agent this one lacks.
  await chooseSetting(app, "Run mode", "acceptEdits");
  await send(app, "Hello");
  await lastAssistant(app, "Hello from the SDK agent.");
  await turnEnded(app);
  const kinds = (await items(app)).map(([kind]) => kind);
  assert.equal(kinds[0], "user");
  assert.ok(kinds.includes("assistant"), kinds.join(", "));
  await app.screenshot("opencode-reply");

  // The models the agent reported when its session opened are offered next.
  const models = await waitWith(app, "the agent's models", `
    const options = [...document.querySelectorAll('.vz-chat-settings select[aria-label="Model"] option')];
    return options.length === 3 ? options.map((o) => o.textContent) : null;`);
  assert.deepEqual(models, ["Automatic", "Fast", "Deep"]);
  await chooseSetting(app, "Model", "deep");

  await send(app, "[turn:command] Run the tests");
  await waitWith(app, "the approval card", `
    const card = document.querySelector('.vz-chat-view [aria-label="Approval"]');
    return card && card.textContent.includes("Run the tests") ? true : null;`);
  await app.screenshot("opencode-approval");
  await clickNamed(app, '.vz-chat-view [aria-label="Approval"] button', "Allow once");
  await lastAssistant(app, "Hello from the SDK agent. Permission: selected.");
  await turnEnded(app);
  assert.equal(await app.session.execute(`return document.querySelector('.vz-chat-view [aria-label="Approval"]') === null;`), true);
  await app.screenshot("opencode-approved");
});

test("an OpenCode reply appears piece by piece", async () => {
  await send(app, "[turn:pieces] Tell me slowly");
  await feed(control, "One");
  await lastAssistant(app, "One");
  await app.screenshot("opencode-first-piece");
  await feed(control, " piece, then *another*");
  await lastAssistant(app, "One piece, then another");
  await feed(control, " and a last.");
  await lastAssistant(app, "One piece, then another and a last.");
  await feed(control, "END");
  await turnEnded(app);
  assert.ok(await app.session.execute(`return [...document.querySelectorAll(".vz-chat-view .vz-chat-item-assistant")].at(-1).querySelector("em")?.textContent === "another";`));
  await app.screenshot("opencode-pieces");
});
