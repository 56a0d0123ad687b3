// A long stored chat in the real window: it opens at its newest items (the
// first frame that shows any item shows those, rather than the first items
// scrolled away a frame later), only a window of its rows is in the page,
// and scrolling to the top brings its first item; Home, End and Page Up
// move it in one step: the first frame after the key shows the rows where
// the key took it, over the whole view, and the frames after it stay there;
// a search hit opens it at the item it came from, likewise in one step.
// A long reply streamed in
// pieces shows as it grows, the view following its end, and, at its end,
// every paragraph, list and code block of it; scrolled up while it streams,
// the view stays where the user put it, and follows the end again once
// scrolled back to it.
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
  floodText,
  installFakeClaude,
  newChat,
  openChatScreen,
  runOnChatScreen,
  turnEnded,
  type as typeInto,
  waitWith,
} from "./support/chat.mjs";
import { sql, type } from "./support/workspace.mjs";

const kItems = 2000;
// The one item a search finds.
const kHitItem = 700;

let run;
let desktop;
let app;
let control;

function growChat(id) {
  const payload = JSON.parse(sql(desktop, `SELECT CAST(payload AS TEXT) FROM chat_threads WHERE id = '${id}';`));
  const [user, reply] = payload.items;
  payload.items = Array.from({ length: kItems }, (_, i) => {
    const model = i % 2 === 0 ? user : reply;
    return { ...model, id: `${model.id}-${i}`, text: `${model.text} (${i})${i === kHitItem ? " about quinces" : ""}` };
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

  // Scrolled to the top, again at each look, as a user would while the
  // rows above are still being measured in.
  await waitWith(app, "the first item", `
    if (document.querySelector('.vz-chat-view .vz-chat-item[data-index="0"]')) return true;
    document.querySelector(".vz-chat-view .vz-chat-scroll").scrollTop = 0;
    return null;`);
  const rows = await app.session.execute('return document.querySelectorAll(".vz-chat-view .vz-chat-item").length;');
  assert.ok(rows < 100, `${rows} rows in the page`);
});

// The frames after the next key: the scroll top, the rows in view (first
// and last index) and whether they cover it, over half a second.
const kWatchFrames = `
  window.__vzFrames = null;
  document.addEventListener("keydown", () => {
    const frames = [];
    const scroller = document.querySelector(".vz-chat-view .vz-chat-scroll");
    const start = performance.now();
    const look = () => {
      const box = scroller.getBoundingClientRect();
      const rows = [...scroller.querySelectorAll(".vz-chat-item")]
        .map((row) => [Number(row.dataset.index), row.getBoundingClientRect()])
        .filter(([, rect]) => rect.bottom > box.top && rect.top < box.bottom)
        .sort((a, b) => a[1].top - b[1].top);
      const covered = rows.length > 0 && rows[0][1].top <= box.top + 16 && rows.at(-1)[1].bottom >= box.bottom - 16 &&
        rows.every(([, rect], i) => i === 0 || rect.top - rows[i - 1][1].bottom < 16);
      frames.push([Math.round(scroller.scrollTop), rows[0]?.[0], rows.at(-1)?.[0], covered]);
      if (performance.now() - start < 500) requestAnimationFrame(look);
      else window.__vzFrames = frames;
    };
    requestAnimationFrame(look);
  }, { capture: true, once: true });
  return true;`;

test("Home, End and Page Up move the long transcript in one step", async () => {
  await app.session.click(await app.session.find(".vz-chat-view .vz-chat-item-user .vz-chat-user-text"));
  const press = async (key) => {
    await app.session.execute(kWatchFrames);
    await type(app, key);
    const frames = await waitWith(app, "the frames after the key", "return window.__vzFrames;");
    for (const frame of frames) assert.deepEqual(frame, frames[0], `every frame as the first: ${JSON.stringify(frames)}`);
    return frames[0];
  };
  const [, , last, endCovered] = await press("\uE010"); // End
  assert.deepEqual([last, endCovered], [kItems - 1, true]);
  const [endTop] = await app.session.execute('return [document.querySelector(".vz-chat-view .vz-chat-scroll").scrollTop];');
  const [pageTop, , , pageCovered] = await press("\uE00E"); // Page Up
  assert.ok(pageTop < endTop && pageCovered, `Page Up moved from ${endTop} to ${pageTop}`);
  const [homeTop, first, , homeCovered] = await press("\uE011"); // Home
  assert.deepEqual([homeTop, first, homeCovered], [0, 0, true]);
});

test("a search hit opens the long chat at the item it came from, in one step", async () => {
  await clickNamed(app, ".vz-chat-tabs button", "Search");
  await typeInto(app, 'input[aria-label="Search chats"]', "quinces");
  await app.click(".vz-chat-search button[type=submit]");
  await waitWith(app, "the hit", `return document.querySelector('[aria-label="Search results"] .vz-chat-history-open') ? true : null;`);
  // From the click on: each frame's scroll top and whether the hit's item
  // is in view, over half a second.
  await app.session.execute(`
    window.__vzFrames = null;
    document.addEventListener("click", () => {
      const frames = [];
      const start = performance.now();
      const look = () => {
        const scroller = document.querySelector(".vz-chat-view .vz-chat-scroll");
        const box = scroller.getBoundingClientRect();
        const row = scroller.querySelector('.vz-chat-item[data-index="${kHitItem}"]')?.getBoundingClientRect();
        frames.push([Math.round(scroller.scrollTop), row !== undefined && row.top >= box.top && row.bottom <= box.bottom]);
        if (performance.now() - start < 500) requestAnimationFrame(look);
        else window.__vzFrames = frames;
      };
      requestAnimationFrame(look);
    }, { capture: true, once: true });
    return true;`);
  await app.click('[aria-label="Search results"] .vz-chat-history-open');
  const frames = await waitWith(app, "the frames after the click", "return window.__vzFrames;");
  for (const frame of frames) assert.deepEqual(frame, [frames[0][0], true], `every frame shows the hit: ${JSON.stringify(frames)}`);
});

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
  // The view followed the reply: its end is in view.
  await waitWith(app, "the reply's end in view", `
    const scroller = document.querySelector(".vz-chat-view .vz-chat-scroll");
    return scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 48 || null;`);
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

test("a streaming reply leaves the view where the user scrolled it and follows its end once back there", async () => {
  await newChat(app, "slow long reply");
  await feed(control, `FLOOD ${256 * 1024} 256 8`);
  const scroller = `document.querySelector(".vz-chat-view .vz-chat-scroll")`;
  await waitWith(app, "a reply taller than the view", `
    const scroller = ${scroller};
    return scroller.scrollHeight > 4 * scroller.clientHeight || null;`, [], 30000);

  // Scrolled up, as a user would: the frames after it keep the view there
  // while the reply goes on growing below it.
  await app.session.execute(`
    const scroller = ${scroller};
    scroller.scrollTop = 120;
    window.__vzHeld = null;
    const frames = [];
    const start = performance.now();
    const look = () => {
      frames.push([Math.round(scroller.scrollTop), scroller.scrollHeight]);
      if (performance.now() - start < 600) requestAnimationFrame(look);
      else window.__vzHeld = frames;
    };
    requestAnimationFrame(look);
    return true;`);
  const held = await waitWith(app, "the frames after the scroll", "return window.__vzHeld;");
  assert.ok(held.every(([top]) => top === 120), `the view stayed where it was put: ${JSON.stringify(held)}`);
  assert.ok(held.at(-1)[1] > held[0][1], `the reply grew meanwhile: ${JSON.stringify(held)}`);

  // Back at the end, the view follows it to the reply's last piece. The
  // user scrolls there once the first flood has ended, and the second flood
  // starts once the page has been told of the scroll (the view listened
  // before this test did), so that no growth races the scroll; the second
  // flood must then be followed.
  const floods = (count) =>
    `return (document.querySelector(".vz-chat-view .vz-chat-item-assistant:last-child")?.textContent.split("flood-done").length ?? 0) > ${count} || null;`;
  await waitWith(app, "the first flood's end", floods(1), [], 60000);
  await app.session.execute(`
    const scroller = ${scroller};
    window.__vzScrolled = false;
    scroller.addEventListener("scroll", () => { window.__vzScrolled = true; }, { once: true });
    scroller.scrollTop = scroller.scrollHeight;
    return true;`);
  await waitWith(app, "the scroll to the end told", "return window.__vzScrolled || null;");
  await feed(control, `FLOOD ${128 * 1024} 256 4`);
  await waitWith(app, "the second flood's end", floods(2), [], 60000);
  await waitWith(app, "the reply's end in view", `
    const scroller = ${scroller};
    return scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 48 || null;`);
  await feed(control, "END");
  await turnEnded(app);
});
