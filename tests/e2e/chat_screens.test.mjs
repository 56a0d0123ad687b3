// The Chat screen in the real window with fake `claude` and `codex` on the
// program's search path: replies that appear piece by piece from both
// engines, their generated titles, the history's rename, pin, archive,
// restore, purge and delete, transcript search, and every chat and the grid
// of two still there after a restart.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { test } from "node:test";

import {
  chooseSetting,
  clickNamed,
  feed,
  historyAction,
  historyTitles,
  installFakeClaude,
  installFakeCodex,
  installRecordingOpener,
  items,
  lastAssistant,
  newChat,
  openChatScreen,
  turnEnded,
  type,
  waitWith,
  runOnChatScreen,
  send,
} from "./support/chat.mjs";
import { until } from "./support/processes.mjs";

let desktop;
let control;
let codexControl;
let opened;
let app;

runOnChatScreen("chat_screens", (home) => {
  control = installFakeClaude(home);
  codexControl = installFakeCodex(home);
  opened = installRecordingOpener(home);
}, (started) => ({ desktop, app } = started));

test("a reply from claude appears piece by piece and the chat gets its generated title", async () => {
  await newChat(app, "slow greeting please");
  await feed(control, "Hello");
  await lastAssistant(app, "Hello");
  // While the first turn runs, the header, the history and the chats
  // running now name the chat the same.
  const titles = `const text = (css) => document.querySelector(css)?.textContent ?? null;
    return [text(".vz-chat-title"), text('[aria-label="Chats"] [aria-current="true"] .vz-chat-history-title'),
      text('[aria-label="Running"] .vz-chat-history-title')];`;
  await waitWith(app, "one title in every place", `const [header, row, running] = (() => { ${titles} })();
    return header && header === row && header === running ? true : null;`).catch(async (error) => {
    error.message += `; titles ${JSON.stringify(await app.session.execute(titles))}`;
    throw error;
  });
  await app.screenshot("first-piece");
  await feed(control, " there, **friend**");
  await lastAssistant(app, "Hello there, friend");
  await feed(control, " [docs](https://Example.com/docs)");
  await lastAssistant(app, "Hello there, friend docs");
  await feed(control, "END");
  await turnEnded(app);
  await waitWith(app, "the generated title", 'return document.querySelector(".vz-chat-title")?.textContent.startsWith("Slow greeting please chat") || null;', [], 60000);
  assert.deepEqual((await items(app)).map(([kind]) => kind), ["user", "assistant"]);
  await app.screenshot("streamed");
  // The reply's link opens in the user's own browser.
  await app.click(".vz-chat-view .vz-chat-item-assistant a");
  await until("the link handed to the browser", () =>
    existsSync(opened) && readFileSync(opened, "utf8") === "https://example.com/docs\n" ? true : undefined,
  );
});

test("a chat with codex answers and is named", async () => {
  await newChat(app, "say hello", "codex");
  await lastAssistant(app, "Hello from Codex");
  // Only the engines found on this machine are offered.
  await waitWith(
    app,
    "opencode offered as not installed",
    `const option = (value) => document.querySelector('.vz-chat-settings select[aria-label="Engine"] option[value="' + value + '"]');
     return option("opencode")?.disabled && !option("claude").disabled ? true : null;`,
  );
  await turnEnded(app);
  await waitWith(app, "the generated title", 'return document.querySelector(".vz-chat-title")?.textContent.startsWith("Codex greeting") || null;', [], 60000);
  await app.screenshot("codex");
});

test("a codex chat works piece by piece: its message grows and its command runs and ends", async () => {
  await newChat(app, "slow codex work", "codex");
  await feed(codexControl, "Looking");
  await lastAssistant(app, "Looking");
  const command = (status) =>
    waitWith(app, `the command ${status}`, `
      const item = document.querySelector(".vz-chat-view .vz-chat-item-command");
      return item && item.textContent.includes("git status") && item.textContent.includes(arguments[0]) ? true : null;`, [status]).catch(
      async (error) => {
        error.message += `; the chat shows ${JSON.stringify(await items(app))}`;
        throw error;
      },
    );
  await feed(codexControl, "$ git status");
  await command("In progress");
  await app.screenshot("codex-command-running");
  await feed(codexControl, "nothing to commit");
  await command("Completed");
  await feed(codexControl, " at the tree, all clean.");
  await lastAssistant(app, "Looking at the tree, all clean.");
  await feed(codexControl, "END");
  await turnEnded(app);
  assert.deepEqual((await items(app)).map(([kind]) => kind), ["user", "assistant", "command"]);
  await waitWith(app, "the generated title", 'return document.querySelector(".vz-chat-title")?.textContent.startsWith("Codex slow work") || null;', [], 60000);
  await app.screenshot("codex-pieces");
});

test("the history renames, pins, archives, restores, purges and deletes, and search finds a transcript", async () => {
  await waitWith(app, "three chats", "return document.querySelectorAll('[aria-label=\"Chats\"] > li').length === 3 || null;");
  const titles = await historyTitles(app);
  const greeting = titles.find((t) => t.startsWith("Slow greeting"));
  assert.ok(greeting, `history: ${titles}`);

  // Two chats side by side, then one again.
  await historyAction(app, greeting, "Open beside");
  await waitWith(app, "two chats side by side", "return document.querySelectorAll('.vz-chat-pane .vz-chat-view').length === 2 || null;");
  await app.screenshot("grid");
  await app.click('.vz-chat-pane[aria-current="true"] .vz-chat-pane-close');
  await waitWith(app, "one chat again", "return document.querySelectorAll('.vz-chat-pane .vz-chat-view').length === 1 || null;");

  // A pin and a rename from the history reach the open chat: its header
  // reads the new name, and its next change and its next turn name the
  // revision they answered.
  const open = await app.session.execute('return document.querySelector(".vz-chat-title").textContent;');
  await historyAction(app, open, "Pin");
  await waitWith(app, "the open chat pinned", 'return document.querySelector(".vz-chat-history-row[aria-current=true][data-pinned]") ? true : null;');
  await historyAction(app, open, "Rename");
  await type(app, '[aria-label="Chats"] input[aria-label="Chat title"]', "Renamed elsewhere");
  await clickNamed(app, '[aria-label="Chats"] button', "Save");
  await waitWith(app, "the header's new name", 'return document.querySelector(".vz-chat-title")?.textContent === "Renamed elsewhere" || null;');
  await chooseSetting(app, "Run mode", "acceptEdits");
  await send(app, "say hello once more");
  await lastAssistant(app, "Hello from Codex");
  await turnEnded(app);
  assert.equal(await app.session.execute('return document.querySelector(".vz-chat-view [role=alert]")?.textContent ?? null;'), null);
  assert.equal(await app.session.execute('return document.querySelector(".vz-chat-title").textContent;'), "Renamed elsewhere");
  await app.screenshot("changed-from-the-history");
  await historyAction(app, "Renamed elsewhere", "Unpin");

  await historyAction(app, greeting, "Rename");
  await type(app, '[aria-label="Chats"] input[aria-label="Chat title"]', "Greetings");
  await clickNamed(app, '[aria-label="Chats"] button', "Save");
  await waitWith(app, "the new name", `return ${"[...document.querySelectorAll('[aria-label=\"Chats\"] .vz-chat-history-title')].some((e) => e.textContent === 'Greetings')"} || null;`);

  const bottom = (await historyTitles(app)).at(-1);
  await historyAction(app, bottom, "Pin");
  await waitWith(app, "the pinned chat on top", "return document.querySelector('[aria-label=\"Chats\"] .vz-chat-history-title')?.textContent === arguments[0] || null;", [bottom]);

  await clickNamed(app, ".vz-chat-tabs button", "Search");
  await type(app, 'input[aria-label="Search chats"]', "friend");
  await clickNamed(app, ".vz-chat-search button", "Search");
  await waitWith(app, "a search hit", "return document.querySelector('[aria-label=\"Search results\"] .vz-chat-history-title')?.textContent === 'Greetings' || null;");
  // The snippet is text, with the searched word marked.
  const snippet = await app.session.execute(`const s = document.querySelector('[aria-label="Search results"] .vz-chat-snippet');
    return [s.textContent, [...s.querySelectorAll("mark")].map((m) => m.textContent)];`);
  assert.ok(!snippet[0].includes("**") && snippet[0].includes("Hello there, friend"), snippet[0]);
  assert.deepEqual(snippet[1], ["friend"]);
  await app.screenshot("search");

  await clickNamed(app, ".vz-chat-tabs button", "History");
  await historyAction(app, "Greetings", "Archive");
  await waitWith(app, "the chat to leave the history", "return [...document.querySelectorAll('[aria-label=\"Chats\"] .vz-chat-history-title')].some((e) => e.textContent === 'Greetings') ? null : true;");
  await clickNamed(app, ".vz-chat-tabs button", "Archive");
  await waitWith(app, "the archived chat with its days left", "return document.querySelector('[aria-label=\"Archived chats\"] .vz-chat-history-detail')?.textContent.match(/days? left/) ? true : null;");
  await app.screenshot("archive");
  await clickNamed(app, '[aria-label="Archived chats"] button', "Restore Greetings");
  await clickNamed(app, ".vz-chat-tabs button", "History");
  await waitWith(app, "the restored chat", "return [...document.querySelectorAll('[aria-label=\"Chats\"] .vz-chat-history-title')].some((e) => e.textContent === 'Greetings') || null;");

  await historyAction(app, "Greetings", "Archive");
  await waitWith(app, "the chat to leave the history again", "return [...document.querySelectorAll('[aria-label=\"Chats\"] .vz-chat-history-title')].some((e) => e.textContent === 'Greetings') ? null : true;").catch(async (error) => {
    await app.screenshot("archive-again");
    throw error;
  });
  await clickNamed(app, ".vz-chat-tabs button", "Archive");
  await clickNamed(app, '[aria-label="Archived chats"] button', "Purge Greetings");
  await clickNamed(app, '[aria-label="Confirm purge"] button', "Purge chat");
  await waitWith(app, "an empty shelf", "return document.querySelector('[aria-label=\"Archive\"] .vz-empty') ? true : null;");
  await clickNamed(app, ".vz-chat-tabs button", "History");

  // Delete asks first; keeping the chat leaves it be.
  const listed = (title) =>
    app.session.execute("return [...document.querySelectorAll('[aria-label=\"Chats\"] .vz-chat-history-title')].some((e) => e.textContent === arguments[0]);", [title]);
  await historyAction(app, "Codex greeting", "Delete");
  await waitWith(app, "the delete confirmation", `return document.querySelector('[aria-label="Confirm delete"]')?.textContent.includes("Codex greeting") || null;`);
  await app.screenshot("delete-confirm");
  await clickNamed(app, '[aria-label="Confirm delete"] button', "Keep");
  await waitWith(app, "the confirmation gone", `return document.querySelector('[aria-label="Confirm delete"]') ? null : true;`);
  assert.equal(await listed("Codex greeting"), true);
  await historyAction(app, "Codex greeting", "Delete");
  await clickNamed(app, '[aria-label="Confirm delete"] button', "Delete chat");
  await waitWith(app, "the chat deleted", "return document.querySelectorAll('[aria-label=\"Chats\"] > li').length === 1 || null;");
  assert.equal(await listed("Codex greeting"), false);
  // Gone for good: not on the archive shelf either.
  await clickNamed(app, ".vz-chat-tabs button", "Archive");
  await waitWith(app, "an empty shelf", "return document.querySelector('[aria-label=\"Archive\"] .vz-empty') ? true : null;");
  await clickNamed(app, ".vz-chat-tabs button", "History");
});

test("every chat and the grid of two are still there after a restart", async () => {
  await waitWith(app, "one chat", "return document.querySelectorAll('[aria-label=\"Chats\"] > li').length === 1 || null;");
  const [kept] = await historyTitles(app);
  await newChat(app, "say hello");
  await lastAssistant(app, "Hello from Claude");
  await turnEnded(app);
  await waitWith(app, "the new chat's title", "return [...document.querySelectorAll('[aria-label=\"Chats\"] .vz-chat-history-title')].some((e) => e.textContent === 'Say hello chat') || null;", [], 60000);
  await historyAction(app, kept, "Open beside");
  await waitWith(app, "two chats side by side", "return document.querySelectorAll('.vz-chat-pane .vz-chat-view').length === 2 || null;");
  await waitWith(app, "two chats in the history", "return document.querySelectorAll('[aria-label=\"Chats\"] > li').length === 2 || null;");
  const before = await historyTitles(app);
  const panes = 'return [...document.querySelectorAll(".vz-chat-pane")].map((e) => [e.dataset.threadId, e.getAttribute("aria-current")]);';
  const grid = await app.session.execute(panes);
  assert.equal(grid.length, 2);
  await app.quit();
  app = await desktop.launch();
  await app.ready();
  await openChatScreen(app);
  await waitWith(app, "the history", "return document.querySelectorAll('[aria-label=\"Chats\"] > li').length === 2 || null;");
  assert.deepEqual(await historyTitles(app), before);
  // The grid comes back as it was stored, the same chats in the same order
  // with the same one focused, and each shows its transcript.
  await waitWith(app, "the stored grid", `return document.querySelectorAll(".vz-chat-pane .vz-chat-view .vz-chat-item").length >= 4 || null;`);
  assert.deepEqual(await app.session.execute(panes), grid);
  await app.screenshot("restarted");
});
