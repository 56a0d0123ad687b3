// A long stored chat in the real window: it opens at its newest items (the
// first frame that shows any item shows those, rather than the first items
// scrolled away a frame later), only a window of its rows is in the page,
// and scrolling to the top brings its first item.
//
// The chat is grown between two runs of the program, from one chat a turn
// of the fake `claude` made, by repeating its prompt and reply.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import {
  clickNamed,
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

runOnChatScreen("chat_long_transcript", installFakeClaude, (started) => {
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
