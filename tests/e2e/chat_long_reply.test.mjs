// A reply past 64 KiB in the real window: the core sends such a text apart
// from its item (the item with an empty text, then pieces of what was
// added), so the open chat must keep what it has shown when the item is
// replaced, while the reply streams and when the turn ends.

import assert from "node:assert/strict";
import { test } from "node:test";

import { clickNamed, feed, installFakeClaude, newChat, runOnChatScreen, send, turnEnded, waitWith } from "./support/chat.mjs";
import { sql } from "./support/workspace.mjs";

let control;
let desktop;
let app;

runOnChatScreen("chat_long_reply", (home) => {
  control = installFakeClaude(home);
}, (started) => ({ desktop, app } = started));

const lastReply = `const all = document.querySelectorAll(".vz-chat-view .vz-chat-item-assistant .vz-chat-markdown");
  return all.length ? all[all.length - 1].textContent : null;`;

test("a reply longer than 64 KiB stays whole in the open chat after its turn ends", async () => {
  const id = await newChat(app, "slow long reply");
  await feed(control, "FLOOD 200000 4096 2");
  await waitWith(app, "the reply's end", `const text = (() => { ${lastReply} })(); return text?.includes("flood-done") ? text.length : null;`, [], 60000);
  // From here on, every change to the chat is checked: the reply never shows
  // less than it has shown.
  await app.session.execute(`
    const reply = () => { ${lastReply} };
    window.__vzShortest = reply().length;
    const view = document.querySelector(".vz-chat-view");
    new MutationObserver(() => {
      window.__vzShortest = Math.min(window.__vzShortest, reply()?.length ?? 0);
    }).observe(view, { subtree: true, childList: true, characterData: true });
    return true;`);
  const shownBefore = await app.session.execute(lastReply);
  await feed(control, "END");
  await turnEnded(app);
  await waitWith(app, "the stored chat read again", `return document.querySelector(".vz-chat-view")?.dataset.status === "idle" || null;`);
  // The whole reply is what the chat stored, start to end.
  const stored = JSON.parse(sql(desktop, `SELECT CAST(payload AS TEXT) FROM chat_threads WHERE id = '${id}';`)).items.at(-1).text;
  assert.ok(stored.length > 65536 && stored.endsWith("flood-done"), `stored reply of ${stored.length} characters`);
  const shown = await app.session.execute(lastReply);
  assert.ok(shown.includes("flood-done"), `the chat shows ${shown.length} characters: ${JSON.stringify(shown.slice(0, 80))}`);
  assert.ok(shown.startsWith("Part 1:"), `the chat's reply begins ${JSON.stringify(shown.slice(0, 80))}`);
  assert.equal(await app.session.execute("return window.__vzShortest;"), shownBefore.length);
  // Its groups of blocks, each but the last laid out apart, lie as one
  // column: where two groups meet, the gap is the larger of the margins
  // that meet there, as between any two blocks.
  const gaps = await app.session.execute(`
    const all = document.querySelectorAll(".vz-chat-view .vz-chat-item-assistant .vz-chat-markdown");
    const groups = [...all[all.length - 1].children];
    return groups.slice(1).map((group, i) => {
      const [above, below] = [groups[i].lastElementChild, group.firstElementChild];
      const gap = below.getBoundingClientRect().top - above.getBoundingClientRect().bottom;
      const margins = Math.max(parseFloat(getComputedStyle(above).marginBottom), parseFloat(getComputedStyle(below).marginTop));
      return [above.tagName + " " + below.tagName, Math.round(gap * 10) / 10, margins];
    });`);
  assert.ok(gaps.length >= 3, `the reply in ${gaps.length + 1} groups`);
  assert.deepEqual(gaps.filter(([, gap, margins]) => Math.abs(gap - margins) > 0.5), [], JSON.stringify(gaps));
  await app.screenshot("long-reply");
});

test("a reply of megabytes shows its end while it streams and after, and the whole when asked", async () => {
  await send(app, "slow reply of megabytes");
  await feed(control, "FLOOD 3000000 65536 3");
  await feed(control, "END");
  await turnEnded(app);
  await waitWith(app, "the stored chat read again", `return document.querySelector(".vz-chat-view")?.dataset.status === "idle" || null;`);
  const reply = `const all = document.querySelectorAll(".vz-chat-view .vz-chat-item-assistant");
    const last = all[all.length - 1];
    return { shown: last.querySelector(".vz-chat-markdown").textContent, cut: last.querySelector(".vz-chat-cut")?.textContent ?? null };`;
  // The reply's last blocks may still be rendering, a slice at a time.
  const cut = await waitWith(app, "the reply's end shown", `const r = (() => { ${reply} })(); return r.shown.endsWith("flood-done") ? r : null;`, [], 60000);
  assert.equal(cut.cut, "Only the end of this long reply is shown. Show all");
  // The page lays out the reply's end only, and that end is the reply's.
  assert.ok(cut.shown.length < 600 * 1024, `the chat shows ${cut.shown.length} characters of the reply`);
  assert.ok(!cut.shown.includes("Part 1:"), "the reply's start is not shown");
  await app.screenshot("megabytes-reply-end");
  await clickNamed(app, ".vz-chat-view .vz-chat-cut button", "Show all");
  const whole = await waitWith(app, "the whole reply", `const r = (() => { ${reply} })(); return r.cut === null ? r.shown : null;`, [], 60000);
  assert.ok(whole.startsWith("Part 1:") && whole.endsWith("flood-done"), `the whole reply of ${whole.length} characters`);
});
