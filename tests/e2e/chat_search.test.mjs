// Transcript search over many stored chats in the real window: a search
// still running is cancelled by the next query (the core answers it as
// cancelled, and only the new query's hits show), and hits beyond the first
// page come with "More results".
//
// The chats are written into the stored database between two runs of the
// program, copied from one chat a turn of the fake `claude` made: newest
// first, the chat itself, 25 chats about paging, and 8 large ones of many
// short messages, that keep the first search reading until the next query
// has reached the core. Its word stands in each large chat's message ids,
// which no search reads: the core's quick look at the stored text finds it,
// so it reads every message of every large chat and finds nothing.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";
import { isRunning } from "./support/processes.mjs";
import { clickNamed, installFakeClaude, lastAssistant, newChat, openChatScreen, turnEnded, type, waitWith } from "./support/chat.mjs";
import { sql } from "./support/workspace.mjs";

const kPagingChats = 25;
const kLargeChats = 8;
const kUnreadWord = "xylophone";
// About 1.8 MB each, so that all eight fit in one search page (16 MiB).
const kLargeBytes = 1.8e6;

let desktop;
let app;

// Writes the copies of chat `id` into the stored database.
function storeCopies(id) {
  const template = JSON.parse(sql(desktop, `SELECT CAST(payload AS TEXT) FROM chat_threads WHERE id = '${id}';`));
  const [user, reply] = template.items;
  const newest = template.updatedAtUnixMs - 60000;
  const copies = [];
  const copy = (n, title, items, updated) => {
    const threadId = `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
    copies.push({ ...template, id: threadId, title, items, createdAtUnixMs: updated, updatedAtUnixMs: updated });
  };
  for (let i = 0; i < kPagingChats; i++) {
    const number = String(i + 1).padStart(2, "0");
    copy(i + 1, `Paging chat ${number}`, [
      { ...user, id: `u-${i}`, text: `How does paging work, part ${number}?` },
      { ...reply, id: `a-${i}`, text: `Page by page, part ${number}.` },
    ], newest - i);
  }
  // Many short messages: reading a chat costs most per message.
  const large = Math.floor(kLargeBytes / JSON.stringify({ ...reply, id: `${kUnreadWord}-0-00000`, text: "00000" }).length);
  for (let i = 0; i < kLargeChats; i++) {
    const items = Array.from({ length: large }, (_, k) => ({ ...(k % 2 ? reply : user), id: `${kUnreadWord}-${i}-${k}`, text: String(k) }));
    copy(100 + i, `Large chat ${i + 1}`, items, newest - 1000 - i);
  }
  const statements = copies.map((thread, i) => {
    const file = join(desktop.home, `copy-${i}.json`);
    writeFileSync(file, JSON.stringify(thread));
    return `INSERT INTO chat_threads (id, profile_id, updated_at_unix_ms, payload) VALUES ('${thread.id}', NULL, ${thread.updatedAtUnixMs}, CAST(readfile('${file}') AS BLOB));`;
  });
  sql(desktop, `BEGIN; ${statements.join(" ")} COMMIT;`);
}

// The titles of the hits shown.
const hits = () =>
  app.session.execute(`return [...document.querySelectorAll('[aria-label="Search results"] .vz-chat-history-title')].map((e) => e.textContent);`);

before(async () => {
  desktop = await Desktop.start("chat_search");
  installFakeClaude(desktop);
  app = await desktop.launch();
  await app.ready();
  await openChatScreen(app);
  const id = await newChat(app, "say hello");
  await lastAssistant(app, "Hello from Claude");
  await turnEnded(app);
  await app.quit();
  storeCopies(id);
  app = await desktop.launch();
  await app.ready();
  await openChatScreen(app);
});

after(async () => {
  if (process.exitCode || (app && !isRunning(app.pid))) console.log(desktop?.programLog().split("\n").slice(-120).join("\n"));
  await app?.quit();
  await desktop?.stop();
});

test("a running search is cancelled by the next query, and more hits come page by page", async () => {
  await waitWith(app, "the stored chats", `return document.querySelectorAll('[aria-label="Chats"] > li').length === ${1 + kPagingChats + kLargeChats} || null;`);
  // Counts the search pages the core answered as cancelled, as the page
  // reads the replies.
  await app.session.execute(`
    window.__vzCancelledPages = 0;
    const parse = JSON.parse;
    JSON.parse = function (text, reviver) {
      const value = parse.call(this, text, reviver);
      const page = value && typeof value === "object" ? value.ok : undefined;
      if (page && page.cancelled === true && Array.isArray(page.results)) window.__vzCancelledPages++;
      return value;
    };
    return true;`);
  await clickNamed(app, ".vz-chat-tabs button", "Search");
  // No message holds this word, yet the large chats are read through.
  await type(app, 'input[aria-label="Search chats"]', kUnreadWord);
  const underWay = await app.session.execute(`
    document.querySelector(".vz-chat-search button[type=submit]").click();
    return document.querySelector(".vz-chat-panel[aria-label=Search] .vz-loading") !== null;`);
  // The next query comes a tenth of a second later, when the core has taken
  // up the first search (which reads for seconds): a cancel that reached the
  // core before its search would find nothing to stop. It is set in one
  // script, as keys typed through the driver one by one could come after the
  // first search has ended.
  await new Promise((resolve) => setTimeout(resolve, 100));
  await app.session.execute(`
    const form = document.querySelector(".vz-chat-search");
    const input = form.querySelector('input[aria-label="Search chats"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, "paging");
    input.dispatchEvent(new Event("input", { bubbles: true }));
    form.querySelector("button[type=submit]").click();
    return true;`);
  assert.equal(underWay, true, "the first search shows as under way");

  await waitWith(app, "the first page of hits", `return document.querySelectorAll('[aria-label="Search results"] li').length === 20 || null;`, [], 60000);
  assert.deepEqual(await hits(), Array.from({ length: 20 }, (_, i) => `Paging chat ${String(i + 1).padStart(2, "0")}`));
  await waitWith(app, "the first search answered as cancelled", "return window.__vzCancelledPages > 0 || null;", [], 60000);
  assert.equal(await app.session.execute("return window.__vzCancelledPages;"), 1);
  assert.equal(
    await app.session.execute(`return document.querySelector('[aria-label="Search results"] li .vz-chat-snippet').textContent;`),
    "How does paging work, part 01?",
  );
  await app.screenshot("first-page");

  await clickNamed(app, '.vz-chat-panel[aria-label="Search"] button', "More results");
  await waitWith(app, "the second page of hits", `return document.querySelectorAll('[aria-label="Search results"] li').length === ${kPagingChats} || null;`, [], 60000);
  await waitWith(app, "the last page", `return document.querySelector('.vz-chat-panel[aria-label="Search"] .vz-loading') ? null : true;`, [], 60000);
  assert.deepEqual(await hits(), Array.from({ length: kPagingChats }, (_, i) => `Paging chat ${String(i + 1).padStart(2, "0")}`));
  assert.equal(
    await app.session.execute(`return [...document.querySelectorAll('.vz-chat-panel[aria-label="Search"] button')].some((b) => b.textContent === "More results");`),
    false,
  );
  await app.screenshot("all-pages");

  // A hit opens its chat.
  await clickNamed(app, '[aria-label="Search results"] button', "Paging chat 25How does paging work, part 25?");
  await waitWith(app, "the chat opened", 'return document.querySelector(".vz-chat-title")?.firstChild.textContent === "Paging chat 25" || null;');
});
