// A long strip of an Agent's chats in the real window, with a fake `claude`
// on the program's search path: 512 chats stored behind the program, the
// strip holding only the tabs around its view; its last tab reached by
// scrolling and by the keyboard (Tab from the first tab, one tab at a time),
// moved one place left by Alt+Left and still there after a restart.

import assert from "node:assert/strict";
import { test } from "node:test";

import { waitWith } from "./support/chat.mjs";
import { createAgent, installAgentClaude, kKeys, openAgent, runOnAgentsScreen } from "./support/agents.mjs";
import { until } from "./support/processes.mjs";
import { copyChat } from "./support/workspace.mjs";

const kChats = 512;
const kTab = "\uE004";
const strip = `document.querySelector('[aria-label="Agent chats"]')`;

let desktop;
let app;

runOnAgentsScreen("agent_strip", (home) => installAgentClaude(home), (started) => ({ desktop, app } = started));

async function call(command, request) {
  const answer = await app.invoke(command, { request: { supportedSchemaVersion: 1, ...request } });
  assert.ok("ok" in answer, `${command}: ${JSON.stringify(answer.error)}`);
  return answer.ok;
}

async function openLongStrip() {
  await openAgent(app, "Keeper", "Chats");
  await waitWith(app, "the long strip", `return ${strip}?.dataset.count === "${kChats}" || null;`);
}

// Scrolls the strip to its end; answers the last tab held and whether it
// shows whole inside the strip. Tabs brought in are measured a frame or more
// later, which can move the end again on a busy machine: it scrolls again
// until the end holds still.
async function scrollToEnd() {
  const look = `
    const strip = ${strip};
    const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const lastShown = () => {
      const tabs = strip.querySelectorAll("[role=tab]");
      const box = tabs[tabs.length - 1].getBoundingClientRect();
      const bounds = strip.getBoundingClientRect();
      return box.left >= bounds.left - 1 && box.right <= bounds.right + 1;
    };
    strip.scrollLeft = strip.scrollWidth;
    await frames();
    const tabs = strip.querySelectorAll("[role=tab]");
    const last = tabs[tabs.length - 1];
    return { id: last.dataset.threadId, index: Number(last.dataset.index), before: tabs[tabs.length - 2].dataset.threadId,
      held: tabs.length, shown: lastShown(), atEnd: strip.scrollLeft + strip.clientWidth >= strip.scrollWidth - 1 };`;
  let seen;
  try {
    return await until("the strip's end to hold still", async () => {
      seen = await app.session.execute(look);
      return seen.shown && seen.atEnd ? seen : undefined;
    }, 30000, 100);
  } catch {
    return seen;
  }
}

test("the last of 512 tabs is reached by scrolling and by the keyboard, moved, and kept after a restart", async () => {
  await createAgent(app, { name: "Keeper", purpose: "Keeps many chats" });
  const agentId = await app.session.execute('return document.querySelector(".vz-agents-detail").dataset.agentId;');
  const draft = await call("create_agent_chat", { agentId });
  await call("start_agent_chat_turn", {
    agentId, threadId: draft.id, expectedRevision: draft.revision, prompt: "hello", confirmedByBuilder: true, attachmentIds: [],
  });
  await until("the turn to end", async () => {
    const thread = await call("load_agent_chat_thread", { agentId, threadId: draft.id });
    return thread.status === "running" || thread.status === "waiting" ? undefined : true;
  }, 60000, 200);
  await app.quit();
  copyChat(desktop, draft.id, kChats - 1, "Chat");
  app = await desktop.launch();
  await app.ready();
  await openLongStrip();
  assert.equal((await call("list_agent_chat_summaries", { agentId })).summaries.length, kChats);

  // By scrolling: the strip's end shows its last tab, whole.
  const end = await scrollToEnd();
  assert.equal(end.index, kChats - 1);
  assert.ok(end.shown, "the last tab shows inside the strip");
  assert.ok(end.held < 100, `${end.held} tabs in the page at once`);
  await app.screenshot("strip-end");

  // By the keyboard: from the first tab, Tab goes to each next one, never
  // out of the strip before the last.
  await app.session.execute(`const strip = ${strip}; strip.scrollLeft = 0; return true;`);
  await waitWith(app, "the first tab focused", `const tab = ${strip}.querySelector('[data-index="0"]');
    tab?.focus();
    return (tab && document.activeElement === tab) || null;`);
  const focusedOn = `const tab = document.activeElement;
    return tab?.getAttribute("role") === "tab" && Number(tab.dataset.index) === arguments[0] ? true : null;`;
  for (let index = 1; index < kChats; index++) {
    await app.session.press(kTab);
    await waitWith(app, `the tab ${index} focused`, focusedOn, [index]);
  }
  assert.equal(await app.session.execute("return document.activeElement.dataset.threadId;"), end.id);
  await app.screenshot("strip-end-by-keyboard");

  // Alt+Left moves it one place; the order is stored and comes back.
  await app.session.press(kKeys.left, [kKeys.alt]);
  await until("the moved tab stored", async () => {
    const placed = (await call("list_agent_chat_summaries", { agentId })).summaries
      .filter((s) => s.tabOrder !== undefined)
      .sort((a, b) => a.tabOrder - b.tabOrder);
    return placed.at(-1)?.id === end.before && placed.at(-2)?.id === end.id ? true : undefined;
  }, 10000, 100);
  await waitWith(app, "the keyboard on the moved tab", "return document.activeElement?.dataset.threadId === arguments[0] || null;", [end.id]);

  await app.quit();
  app = await desktop.launch();
  await app.ready();
  await openLongStrip();
  const again = await scrollToEnd();
  assert.deepEqual([again.before, again.id], [end.id, end.before]);
  await app.screenshot("strip-moved-after-restart");
});
