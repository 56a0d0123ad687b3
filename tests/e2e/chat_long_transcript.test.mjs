// A long stored chat in the real window: it opens at its newest items (the
// first frame that shows any item shows those, rather than the first items
// scrolled away a frame later), only a window of its rows is in the page,
// and scrolling to the top brings its first item. A long reply streamed in
// pieces shows as it grows and, at its end, every paragraph, list and code
// block of it.
//
// The chat is grown between two runs of the program, from one chat a turn
// of the fake `claude` made, by repeating its prompt and reply.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import {
  clickNamed,
  feed,
  installFakeClaude,
  newChat,
  openChatScreen,
  runOnChatScreen,
  turnEnded,
  waitWith,
} from "./support/chat.mjs";
import { sql } from "./support/workspace.mjs";

const kItems = 2000;

let run;
let desktop;
let app;
let control;

function growChat(id) {
  const payload = JSON.parse(sql(desktop, `SELECT CAST(payload AS TEXT) FROM chat_threads WHERE id = '${id}';`));
  const [user, reply] = payload.items;
  payload.items = Array.from({ length: kItems }, (_, i) => {
    const model = i % 2 === 0 ? user : reply;
    return { ...model, id: `${model.id}-${i}`, text: `${model.text} (${i})` };
  });
  const file = join(desktop.home, "grown.json");
  writeFileSync(file, JSON.stringify(payload));
  sql(desktop, `UPDATE chat_threads SET payload = CAST(readfile('${file}') AS BLOB) WHERE id = '${id}';`);
  // A stored grid would open the chat at the start: it is opened by a click.
  sql(desktop, "DELETE FROM documents WHERE key = 'thread-grid';");
}

runOnChatScreen("chat_long_transcript", (home) => (control = installFakeClaude(home)), (started) => {
  run = started;
  ({ desktop, app } = started);
});

test("a long stored chat opens at its newest items and scrolls to its first", async () => {
  const id = await newChat(app, "say hello");
  await turnEnded(app);
  await app.quit();
  growChat(id);
  app = run.app = await desktop.launch();
  await app.ready();
  await openChatScreen(app);
  await waitWith(app, "the chat in the history", `return document.querySelector('.vz-chat-history-row[data-chat-id="${id}"]') ? true : null;`);

  // The rows of the first frame that shows any of the chat's items.
  await app.session.execute(`
    window.__vzFirstRows = null;
    const look = () => {
      const rows = document.querySelectorAll('.vz-chat-view[data-thread-id="${id}"] .vz-chat-item');
      if (rows.length > 0) window.__vzFirstRows = [...rows].map((row) => Number(row.dataset.index));
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
    return true;`);
  const title = await app.session.execute(
    `return document.querySelector('.vz-chat-history-row[data-chat-id="${id}"] .vz-chat-history-open').textContent.trim();`,
  );
  await clickNamed(app, ".vz-chat-history-open", title);
  const first = await waitWith(app, "the chat's first rows", "return window.__vzFirstRows;", [], 60000);
  assert.ok(first.includes(kItems - 1), `the first frame shows rows ${first.join(", ")}`);
  assert.ok(first.length < 100, `${first.length} rows in the page`);

  // The newest item stays in view once the rows are measured.
  await waitWith(app, "the newest item in view", `
    const scroller = document.querySelector(".vz-chat-view .vz-chat-scroll").getBoundingClientRect();
    const last = document.querySelector('.vz-chat-view .vz-chat-item[data-index="${kItems - 1}"]')?.getBoundingClientRect();
    return last && last.bottom <= scroller.bottom + 1 && last.bottom > scroller.top ? true : null;`);

  await app.session.execute('document.querySelector(".vz-chat-view .vz-chat-scroll").scrollTop = 0; return true;');
  await waitWith(app, "the first item", `return document.querySelector('.vz-chat-view .vz-chat-item[data-index="0"]') ? true : null;`);
  const rows = await app.session.execute('return document.querySelectorAll(".vz-chat-view .vz-chat-item").length;');
  assert.ok(rows < 100, `${rows} rows in the page`);
});

// The fake engine's long reply of `size` bytes: paragraphs, every fifth
// block a list, every seventh a code block, cut to size with a marker last.
function floodText(size) {
  const words = ("the build runs again while the tests check each pane and the chat keeps the newest part of " +
    "its reply in view as the engine writes").split(" ");
  const blocks = [];
  let length = 0;
  for (let number = 1; length < size; number++) {
    let block;
    if (number % 7 === 0) {
      block = "```\n" + Array.from({ length: 6 }, (_, i) => `value_${number}_${i} = compute(${i}, ${number})`).join("\n") + "\n```\n\n";
    } else if (number % 5 === 0) {
      block = Array.from({ length: 4 }, (_, i) => `- item ${number}.${i} with **bold** and \`code\`\n`).join("") + "\n";
    } else {
      const lines = Array.from({ length: 5 }, (_, i) => Array.from({ length: 13 }, (_, k) => words[(number + i + k) % words.length]).join(" "));
      block = `Part ${number}: ${lines.join("\n")}.\n\n`;
    }
    blocks.push(block);
    length += block.length;
  }
  const marker = "flood-done";
  return blocks.join("").slice(0, size - marker.length) + marker;
}

test("a long reply streamed in pieces shows as it grows and whole at its end", async () => {
  const size = 192 * 1024;
  await newChat(app, "slow long reply");
  // How many times the page's reply held more of itself before its end,
  // counted as the page changes rather than as frames are drawn (a busy
  // machine draws few).
  await app.session.execute(`
    window.__vzGrowths = 0;
    let last = 0;
    const watch = new MutationObserver(() => {
      const replies = document.querySelectorAll(".vz-chat-view .vz-chat-item-assistant");
      const text = replies[replies.length - 1]?.textContent ?? "";
      if (text.length > last) window.__vzGrowths++;
      last = text.length;
      if (text.includes("flood-done")) watch.disconnect();
    });
    watch.observe(document.body, { subtree: true, childList: true, characterData: true });
    return true;`);
  await feed(control, `FLOOD ${size} 256 6`);
  await waitWith(app, "the reply's end", `return document.querySelector(".vz-chat-view .vz-chat-item-assistant:last-child")?.textContent.includes("flood-done") || null;`, [], 60000);
  // A handful of growths over the reply's six seconds shows it coming in
  // pieces.
  const growths = await app.session.execute("return window.__vzGrowths;");
  assert.ok(growths > 4, `the reply grew piece by piece (${growths} times)`);
  await feed(control, "END");
  await turnEnded(app);

  const text = floodText(size);
  const codes = [...text.matchAll(/```\n([^`]*?)```/g)].map((match) => match[1]);
  const [shown, items, paragraphs] = await app.session.execute(`
    const reply = [...document.querySelectorAll(".vz-chat-view .vz-chat-item-assistant")].at(-1);
    return [[...reply.querySelectorAll("pre > code")].map((code) => code.textContent), reply.querySelectorAll("li").length,
      reply.querySelectorAll("p").length];`);
  // A code block cut off by the reply's end runs to it.
  const open = (text.match(/^```$/gm) ?? []).length % 2 === 1 ? [`${text.slice(text.lastIndexOf("```\n") + 4)}\n`] : [];
  assert.deepEqual(shown, [...codes, ...open]);
  assert.equal(items, (text.match(/^- item /gm) ?? []).length);
  assert.equal(paragraphs, (text.match(/^Part \d+:/gm) ?? []).length);
  await app.screenshot("long-reply");
});
