// Measures a chat in the real window: engine output to painted text, p50 and
// p99 over N pieces of a reply streamed by the fake `claude` (each piece is
// handed to the engine only after the previous one showed, so a figure is
// one piece's trip: engine, core, update read, render, next frame); then a
// stored chat of --items items (written into the stored chat before a
// restart) from the click that opens it to its first painted frame, and the
// web process's memory then. Not a test: run it by hand and read the figures.
//
//   node tests/e2e/measure_chat.mjs [--program PATH] [--pieces N] [--items N]

import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";

import { clickNamed, feed, installFakeClaude, newChat, openChatScreen, turnEnded, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { sql } from "./support/workspace.mjs";

const { values } = parseArgs({ options: {
    program: { type: "string" },
    pieces: { type: "string", default: "200" },
    items: { type: "string", default: "5000" },
  }, });
if (values.program) process.env.VZ_DESKTOP_PROGRAM = values.program;
const pieces = Number(values.pieces);
const itemCount = Number(values.items);

// The web processes the program started, with their resident set in MiB.
function webProcessesRss(pid) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const [, comm, rest] = readFileSync(`/proc/${entry}/stat`, "utf8").trim().match(/^\d+ \((.*)\) (.*)$/);
      if (Number(rest.split(" ")[1]) !== pid || !comm.startsWith("WebKitWebProces")) continue;
      const rollup = readFileSync(`/proc/${entry}/smaps_rollup`, "utf8");
      found.push(Number(rollup.match(/^Rss:\s+(\d+) kB/m)?.[1] ?? 0) / 1024);
    } catch {
      // The process ended meanwhile.
    }
  }
  return found;
}

// Grows the stored chat to `count` items by repeating its two.
function growStoredChat(desktop, id, count) {
  const payload = JSON.parse(sql(desktop, `SELECT CAST(payload AS TEXT) FROM chat_threads WHERE id = '${id}';`));
  const [user, reply] = payload.items;
  payload.items = Array.from({ length: count }, (_, i) => {
    const model = i % 2 === 0 ? user : reply;
    return { ...model, id: `${model.id}-${i}`, text: `${model.text} (${i}) with **some** Markdown and a longer line of text` };
  });
  const file = join(desktop.home, "grown.json");
  writeFileSync(file, JSON.stringify(payload));
  sql(desktop, `UPDATE chat_threads SET payload = CAST(readfile('${file}') AS BLOB) WHERE id = '${id}';`);
}

const now = () => performance.timeOrigin + performance.now();

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const desktop = await Desktop.start("measure_chat");
try {
  const control = installFakeClaude(desktop);
  const app = await desktop.launch();
  await app.ready();
  await openChatScreen(app);
  await newChat(app, "slow measurement");
  // The page notes when each marker first shows, at the frame after it.
  await app.session.execute(`
    window.__vzSeen = {};
    const view = document.querySelector(".vz-chat-view");
    new MutationObserver(() => {
      const text = view.textContent;
      for (const match of text.matchAll(/m(\\d+)x/g)) {
        if (window.__vzSeen[match[1]] === undefined) {
          window.__vzSeen[match[1]] = 0;
          requestAnimationFrame(() => { window.__vzSeen[match[1]] = performance.timeOrigin + performance.now(); });
        }
      }
    }).observe(view, { subtree: true, childList: true, characterData: true });
    return true;`);
  const times = [];
  for (let i = 0; i < pieces; i++) {
    const sent = now();
    await feed(control, ` m${i}x`);
    const seen = await waitWith(app, `piece ${i}`, "return window.__vzSeen[arguments[0]] || null;", [String(i)]);
    times.push(seen - sent);
  }
  await feed(control, "END");
  times.sort((a, b) => a - b);
  console.log(
    `engine output to painted text over ${pieces} pieces: p50 ${percentile(times, 50).toFixed(1)} ms, ` +
      `p99 ${percentile(times, 99).toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms (load ${loadavg()[0].toFixed(1)})`,
  );
  await turnEnded(app);
  const id = await app.session.execute('return document.querySelector(".vz-chat-view").dataset.threadId;');
  await app.quit();

  growStoredChat(desktop, id, itemCount);
  const again = await desktop.launch();
  await again.ready();
  await openChatScreen(again);
  const title = await waitWith(again, "the history", 'return document.querySelector(".vz-chat-history-title")?.textContent || null;');
  // The core's part: the load command alone, answered and parsed.
  await again.session.execute(`
    window.__vzLoad = null;
    const start = performance.now();
    window.__VZ_SHELL__.invoke("load_chat_thread", { request: { supportedSchemaVersion: 1, threadId: arguments[0], waitForTitle: false } })
      .then(() => { window.__vzLoad = performance.now() - start; }, (e) => { window.__vzLoad = -1; });
    return true;`, [id]);
  const loadMs = await waitWith(again, "the load command", "return window.__vzLoad;", [], 120000);
  await again.session.execute(`
    window.__vzOpened = null;
    document.querySelector(".vz-chat-history-open").addEventListener("click", () => {
      const start = performance.now();
      const seen = () => {
        if (document.querySelector(".vz-chat-view .vz-chat-item")) {
          requestAnimationFrame(() => { window.__vzOpened = performance.now() - start; });
        } else {
          requestAnimationFrame(seen);
        }
      };
      seen();
    }, { capture: true });
    return true;`);
  await clickNamed(again, ".vz-chat-history-open", (await again.session.execute('return document.querySelector(".vz-chat-history-open").textContent.trim();')));
  const opened = await waitWith(again, "the stored chat's first paint", "return window.__vzOpened;", [], 120000).catch(
    async (error) => {
      console.log(await again.session.execute('return document.querySelector(".vz-chat-main").textContent;'));
      throw error;
    },
  );
  const shown = await again.session.execute('return document.querySelectorAll(".vz-chat-view .vz-chat-item").length;');
  console.log(
    `a stored chat of ${itemCount} items ("${title}"): first paint ${opened.toFixed(1)} ms after the click ` +
      `(the load command alone ${loadMs.toFixed(1)} ms), ` +
      `${shown} items in the page, web process RSS ${webProcessesRss(again.pid).map((m) => m.toFixed(0)).join(", ")} MiB ` +
      `(load ${loadavg()[0].toFixed(1)})`,
  );
  await again.quit();
} finally {
  await desktop.stop();
}
