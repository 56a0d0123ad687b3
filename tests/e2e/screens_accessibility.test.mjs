// The Chat and Agents screens as axe-core reads them in the real window at
// 1280 × 800, on a fresh home with the fake `claude`: the empty Chat screen,
// a chat with a finished turn, the history's row menu open; the Agents rail,
// an Agent's chat, profile, memory and skills, and mail. No screen may have
// a serious or critical violation; every violation found is printed, so the
// same file run against another build (VZ_DESKTOP_PROGRAM) tells its count.
// With VZ_SHOTS set, each screen's screenshot is also written there.

import assert from "node:assert/strict";
import { test } from "node:test";

import { Audits, windowAt1280 } from "./support/accessibility.mjs";
import { createAgent, openAgent } from "./support/agents.mjs";
import { clickNamed, installFakeClaude, newChat, runOnChatScreen, turnEnded, waitWith } from "./support/chat.mjs";

let app;
let audits;
runOnChatScreen("screens_accessibility", installFakeClaude, (started) => {
  app = started.app;
  audits = new Audits(app);
});

const audit = (screen) => audits.audit(screen);

test("the Chat screen: empty, with a finished turn, and with a row's menu open", async () => {
  await windowAt1280(app);
  await audit("chat-empty");
  await newChat(app, "say hello");
  await turnEnded(app);
  await waitWith(app, "the history row", 'return document.querySelector(\'[aria-label="Chats"] .vz-chat-history-row\') ? true : null;');
  await audit("chat-finished-turn");
  const menu = await app.session.execute('return document.querySelector(".vz-chat-history-row .vz-action-menu-button") ? true : false;');
  if (menu) {
    await app.session.execute('document.querySelector(".vz-chat-history-row .vz-action-menu-button").focus(); return true;');
    await app.session.press("\uE015");
    await waitWith(app, "the row's menu", 'return document.querySelector(\'[role="menu"]\') ? true : null;');
  }
  await audit("chat-history-menu");
  if (menu) await app.session.press("\uE00C");
});

test("the Agents screens: rail, chat, profile, memory and skills, mail", async () => {
  await clickNamed(app, ".vz-rail-item", "Agents");
  await app.waitFor("the Agents screen", 'return document.querySelector(".vz-agents-screen") ? true : null;');
  await createAgent(app, { name: "Scout", purpose: "Finds **primary** sources" });
  await clickNamed(app, ".vz-agents-home-link", "All Agents");
  await app.waitFor("the Agents home", 'return document.querySelector("#vz-home-title") ? true : null;');
  await audit("agents-rail");
  await openAgent(app, "Scout", "Chats");
  await clickNamed(app, ".vz-agents-chat-bar button", "New chat");
  await app.waitFor("the Agent's chat", 'return document.querySelector(".vz-agents-detail .vz-chat-composer textarea") ? true : null;');
  await audit("agents-chat");
  for (const [section, screen] of [["Profile", "agents-profile"], ["Memory and skills", "agents-memory-skills"], ["Mail", "agents-mail"]]) {
    await clickNamed(app, '[aria-label="Agent sections"] button', section);
    await waitWith(app, section, 'return document.querySelector(".vz-agents-detail-body .vz-loading") ? null : true;');
    await audit(screen);
  }
});

test("no screen has a serious or critical violation", () => {
  assert.deepEqual(audits.grave(), []);
});
