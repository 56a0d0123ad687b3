// An Agent's chats in the real window, with a fake `claude` on the
// program's search path: two chats in its strip, reordered and still in
// that order after a restart; a chat renamed, its model and plan changed,
// archived and restored from the Agent's shelf, found by search and
// deleted; the rail showing the Agent at work while a reply streams; a turn
// stopped from its Stop control; what a turn's reflection remembers shown in
// the Agent's memory; an archived chat purged from the Agent's shelf; and a
// strip of 153 chats, scrolled through to every one and reordered by key.

import assert from "node:assert/strict";
import { closeSync, constants, openSync, writeSync } from "node:fs";
import { test } from "node:test";

import { chooseInMenu, clickNamed, feed, installFakeCodex, lastAssistant, turnEnded, type, waitWith } from "./support/chat.mjs";
import { createAgent, installAgentClaude, kKeys, openAgent, painted, runOnAgentsScreen } from "./support/agents.mjs";
import { until } from "./support/processes.mjs";
import { copyChat } from "./support/workspace.mjs";

let desktop;
let control;
let app;

// A fake `codex` too, so that a chat can move to another engine that is
// installed.
runOnAgentsScreen("agent_chats", (home) => {
  control = installAgentClaude(home);
  installFakeCodex(home);
}, (started) => ({ desktop, app } = started));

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

// The page may still be reading the end of the chat's turn when the core
// has ended it, and Rename waits for that.
async function renameOpenChat(title) {
  await app.click(".vz-agents-detail[data-agent-id] .vz-chat-title-edit:enabled");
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
  await app.waitFor("the chat First", 'return document.querySelector(".vz-chat-title")?.textContent === "First" || null;');
  await app.click('.vz-chat-settings input[aria-label="Plan mode"]');
  await app.waitFor("plan on", 'return document.querySelector(".vz-chat-settings input[aria-label=\\"Plan mode\\"]").checked || null;');
  await app.click('.vz-chat-settings select[aria-label="Engine"] option[value="codex"]');
  await app.waitFor("codex chosen", 'return document.querySelector(".vz-chat-settings select[aria-label=\\"Engine\\"]").value === "codex" || null;');
  await app.screenshot("settings");

  await chooseInMenu(app, "Chat actions", "Archive chat");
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

  await app.waitFor("the chat Second", 'return document.querySelector(".vz-chat-title")?.textContent === "Second" || null;');
  await chooseInMenu(app, "Chat actions", "Delete chat");
  await clickNamed(app, '[aria-label="Confirm delete"] button', "Delete chat");
  await waitTabs(["First"]);
});

test("the rail shows the Agent at work while a reply streams, then at rest with its reply as text while it reflects", async () => {
  await chatWith("slow answer please, and remember that Ada likes tea [reflect slowly]");
  await waitWith(app, "the Agent at work", 'return document.querySelector(".vz-agents-rail-badge")?.textContent.includes("running") || null;');
  await app.screenshot("at-work");
  await feed(control, "**Done** for now");
  await feed(control, "END");
  // The reflection that follows the turn waits for a line of its own: the
  // rail shows no running turn meanwhile, and the reply's Markdown as text.
  const railLine = 'return document.querySelector(\'[aria-label="Agents"] .vz-agents-rail-detail\')?.textContent ?? null;';
  await waitWith(app, "the Agent at rest with its line", `${railLine.replace("return ", "const line = ")} return line === "Done for now" && !document.querySelector(".vz-agents-rail-badge") || null;`).catch(async (error) => {
    await app.screenshot("still-at-work");
    error.message += `; line ${JSON.stringify(await app.session.execute(railLine))}; activity ${JSON.stringify(await app.invoke("list_agent_rail_activity", { request: { supportedSchemaVersion: 1 } }))}`;
    throw error;
  });
  const [activity] = await call("list_agent_rail_activity", { supportedSchemaVersion: 1 });
  assert.equal(activity.runningCount, 0);
  await app.screenshot("reflecting");
  // The reflection was waiting all along: it takes its line now (written
  // only once the FIFO has a reader, so a reflection that never came fails
  // here rather than leaving the write waiting).
  await until("the reflection reading its line", () => {
    try {
      const fifo = openSync(control, constants.O_WRONLY | constants.O_NONBLOCK);
      writeSync(fifo, "reflected\n");
      closeSync(fifo);
      return true;
    } catch (error) {
      if (error.code === "ENXIO") return undefined;
      throw error;
    }
  }, 30000, 100);
});

async function call(command, request) {
  const answer = await app.invoke(command, { request });
  assert.ok("ok" in answer, `${command}: ${JSON.stringify(answer.error)}`);
  return answer.ok;
}

const openAgentId = () => app.session.execute('return document.querySelector(".vz-agents-detail").dataset.agentId;');

test("a turn stops from its Stop control", async () => {
  const id = await chatWith("stop when I say so");
  await lastAssistant(app, "Working on it");
  await waitWith(app, "the turn running", 'return document.querySelector(".vz-chat-view")?.dataset.status === "running" || null;');
  await painted(app);
  await app.screenshot("stopping");
  await app.click(".vz-chat-composer .vz-chat-stop");
  await turnEnded(app);
  const thread = await call("load_agent_chat_thread", { supportedSchemaVersion: 1, agentId: await openAgentId(), threadId: id });
  assert.ok(!["running", "waiting"].includes(thread.status), thread.status);
});

test("what a turn's reflection remembers shows in the Agent's memory", async () => {
  await chatWith("Please remember that Mara prefers tabs over spaces.");
  await lastAssistant(app, "Hello from Claude");
  await turnEnded(app);

  // The pass runs after the turn: open the memory again until it shows.
  const memory = '[aria-label="Memory"] textarea[aria-label^="Memory entry"]';
  await until("the remembered entry", async () => {
    await clickNamed(app, '[aria-label="Agent sections"] button', "Profile");
    await clickNamed(app, '[aria-label="Agent sections"] button', "Memory and skills");
    await app.waitFor("the memory", 'return document.querySelector(\'[aria-label="Memory"]\') ? true : null;');
    const entries = await app.session.execute(`return [...document.querySelectorAll('${memory}')].map((e) => e.value);`);
    return entries.includes("Mara prefers tabs over spaces") ? true : undefined;
  }, 90000, 1000).catch(async (error) => {
    await app.screenshot("memory-not-written");
    error.message += `; mind ${JSON.stringify(await call("load_agent_mind", { supportedSchemaVersion: 1, agentId: await openAgentId() }))}`;
    throw error;
  });
  await painted(app);
  await app.screenshot("reflected-memory");
  await clickNamed(app, '[aria-label="Agent sections"] button', "Chats");
});

test("an archived chat is purged from the Agent's shelf", async () => {
  const agentId = await openAgentId();
  await app.waitFor("the open chat", 'return document.querySelector(".vz-chat-view") ? true : null;');
  const id = await app.session.execute('return document.querySelector(".vz-chat-view").dataset.threadId;');
  await chooseInMenu(app, "Chat actions", "Archive chat");
  await waitWith(app, "the tab gone", `return document.querySelector('[aria-label="Agent chats"] [data-thread-id="${id}"]') ? null : true;`);
  await clickNamed(app, ".vz-agents-chat-bar [role=tab]", "Archive");
  const row = `[aria-label="Archived chats"] [data-chat-id="${id}"]`;
  await app.click(`${row} button[aria-label^="Purge"]`);
  await clickNamed(app, `${row} [aria-label="Confirm purge"] button`, "Purge chat");
  await waitWith(app, "the shelf without it", `return document.querySelector('${row}') ? null : true;`);
  await painted(app);
  await app.screenshot("purged");
  const shelf = await call("list_archived_chats", { supportedSchemaVersion: 1, profileId: agentId });
  assert.ok(!shelf.some((entry) => entry.id === id), JSON.stringify(shelf));
  await clickNamed(app, ".vz-agents-chat-bar [role=tab]", "Archive");
});

test("the chats and their order are still there after a restart", async () => {
  const before = await tabs();
  await app.quit();
  app = await desktop.launch();
  await app.ready();
  await openAgent(app, "Helper", "Chats");
  await waitTabs(before);
  // First, the streamed chat and the stopped one.
  assert.equal(before.length, 3);
  await app.screenshot("restarted");
});

test("a long strip scrolls to every chat, opens one from its end and moves it by key", async () => {
  const agentId = await app.session.execute('return document.querySelector(".vz-agents-detail").dataset.agentId;');
  const source = await waitWith(app, "the open chat", 'return document.querySelector(".vz-agents-detail .vz-chat-view")?.dataset.threadId ?? null;');
  await app.quit();
  // 150 copies of one of its chats, stored behind the program.
  copyChat(desktop, source, 150, "Copy");
  app = await desktop.launch();
  await app.ready();
  await openAgent(app, "Helper", "Chats");
  await waitWith(app, "the long strip", `return document.querySelector('[aria-label="Agent chats"]')?.dataset.count === "153" || null;`);
  const listed = await app.invoke("list_agent_chat_summaries", { request: { supportedSchemaVersion: 1, agentId } });
  assert.equal(listed.ok.summaries.length, 153);

  // Half a strip at a time to its end: every chat has shown, never all at once.
  const seen = await app.session.execute(`
    const strip = document.querySelector('[aria-label="Agent chats"]');
    const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const ids = new Set();
    let most = 0;
    for (let x = 0; ; x += strip.clientWidth / 2) {
      strip.scrollLeft = x;
      await frames();
      const shown = [...strip.querySelectorAll("[role=tab]")];
      most = Math.max(most, shown.length);
      for (const tab of shown) ids.add(tab.dataset.threadId);
      if (strip.scrollLeft + strip.clientWidth >= strip.scrollWidth - 1) break;
    }
    return { ids: [...ids].sort(), most };`);
  assert.deepEqual(seen.ids, listed.ok.summaries.map((summary) => summary.id).sort());
  assert.ok(seen.most < 100, `${seen.most} tabs in the page at once`);
  await app.screenshot("long-strip-end");

  // The last tab opens its chat, and moves one place left with the keyboard.
  const last = await app.session.execute(`
    const tabs = document.querySelectorAll('[aria-label="Agent chats"] [role=tab]');
    const tab = tabs[tabs.length - 1];
    tab.click();
    tab.focus();
    return { id: tab.dataset.threadId, before: tabs[tabs.length - 2].dataset.threadId };`);
  await waitWith(app, "the last chat", 'return document.querySelector(".vz-chat-view")?.dataset.threadId === arguments[0] || null;', [last.id]);
  await app.session.press(kKeys.left, [kKeys.alt]);
  await until("the moved tab stored", async () => {
    const answer = await app.invoke("list_agent_chat_summaries", { request: { supportedSchemaVersion: 1, agentId } });
    const placed = [...answer.ok.summaries].filter((s) => s.tabOrder !== undefined).sort((a, b) => a.tabOrder - b.tabOrder);
    return placed.at(-1)?.id === last.before && placed.at(-2)?.id === last.id ? true : undefined;
  }, 10000, 100);
  await waitWith(app, "the keyboard on the moved tab", "return document.activeElement?.dataset.threadId === arguments[0] || null;", [last.id]);
  await app.screenshot("long-strip-moved");
});
