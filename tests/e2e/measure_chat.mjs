// Measures a chat in the real window with the fake `claude`:
//
// - pieces: engine output to painted text, p50 and p99 over N pieces of a
//   reply (each piece is handed to the engine only after the previous one
//   showed, so a figure is one piece's trip: engine, core, update read,
//   render, next frame), told apart into the trip to the page's read of
//   the reply, the page's own work until it shows the piece (reply check,
//   fold, rendering) and the frame after that;
// - send: from the click on Send in a new chat to the first painted piece
//   of its reply, over --sends chats (the engine answers at once, so the
//   figure is the core's start of the turn, the engine's start, the update
//   read and the page's first rendering of a reply);
// - stored: a stored chat of --items items (written into the stored chat
//   before a restart, which starts with no chat open) from the click that
//   opens it to its first painted frame, after a small chat was opened
//   first, with when its reply was read and when the page held its items,
//   whether the newest item is in view, and the web process's memory then;
//   then the keyboard in its transcript: --pages steps of Page Up from its
//   end, Home to its top and End back, each from the key to the first
//   frame of the transcript at rest with rows over the whole view (the
//   frame that paints the step), and a search hit on its middle item, from
//   the click to the first frame at rest with that item in view;
// - stream: a reply of --reply-bytes of Markdown that the engine writes in
//   pieces of --piece-bytes evenly over --reply-seconds into the open chat,
//   while keys are typed into a terminal pane beside it: keystroke to echo,
//   p50 and p99, before and during the stream, the time until the reply's
//   end is painted, the page's longest frame and the processor time each
//   process and each of its threads spent (the web process's main thread
//   runs the page; llvmpipe's threads draw the frames in software). The
//   window shows no terminal beside a chat, so the pane is laid over the
//   chat's side panel: xterm.js of the front end's packages on a real
//   shell, through the same terminal commands the window's panes use;
// - bare: the same reply's text in the same pieces at the same pace
//   appended as plain text to a page in a bare WebKitGTK window
//   (support/bare_webview.c, the build's `vz-e2e-bare-webview`, or
//   --bare-webview), which follows its end as the chat does: the time until
//   its end is painted and its web process's processor time, the reference
//   the stream is set against (run it beside the stream, --parts stream,bare).
//
// Not a test: run it by hand and read the figures. Each carries the load
// average, since a loaded machine inflates them. With --before, the two
// programs start in turn, --rounds times each, on the same stored chats,
// and the least, median and greatest figure of each are printed last.
// Mesa's shader cache is on, in the private home, as on a user's machine;
// with --parts stream, a first start streams the reply once before the
// rounds (its figures printed as the warm-up's), as a user has seen a
// streaming reply before. A release build refuses
// WebDriver; an optimized build that lets it drive the window is
//   cmake -S . -B build/relauto -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_BUILD_TESTS=ON
//   cmake --build build/relauto -j 3 --target velmora-zenth-desktop velmora-pty-host
// run under xvfb-run and dbus-run-session with --program build/relauto/app/velmora-zenth-desktop.
//
//   node tests/e2e/measure_chat.mjs [--program PATH] [--before PATH] [--rounds N] [--parts stored,send,pieces,stream,bare]
//     [--sends N] [--pieces N] [--items N] [--pages N] [--reply-bytes N] [--piece-bytes N] [--reply-seconds S] [--keys N]
//     [--bare-webview PATH] [--trace]
//
// With --trace, each chat opened prints where its first paint went: the
// main thread's busy spans, the batches of changes to the page, each
// frame's start and the end of its drawing, from the click on; and the
// stream prints the main thread's busy spans while the reply streams, the
// time in forced layouts and each frame's work. The stream also says when
// the reply's pieces, as the page read them, held less than the reply.
//
// The program gets this script's environment: WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
// tells the frames drawn with Mesa's software GL apart from the page's own
// work (the web view then draws on the processor instead).

import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { parseArgs } from "node:util";

import {
  clickNamed,
  feed,
  floodText,
  installFakeClaude,
  newChat,
  openChatScreen,
  startChat,
  turnEnded,
  type as typeInto,
  waitWith,
} from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { cpuSeconds, threadSeconds, webProcesses } from "./support/process_figures.mjs";
import { Child, until } from "./support/processes.mjs";
import { sql, storeWorkspace, type } from "./support/workspace.mjs";

const { values } = parseArgs({
  options: {
    program: { type: "string" },
    parts: { type: "string", default: "stored,send,pieces,stream" },
    sends: { type: "string", default: "5" },
    pieces: { type: "string", default: "200" },
    items: { type: "string", default: "5000" },
    pages: { type: "string", default: "20" },
    "bare-webview": { type: "string" },
    "reply-bytes": { type: "string", default: String(1024 * 1024) },
    "piece-bytes": { type: "string", default: "256" },
    "reply-seconds": { type: "string", default: "10" },
    before: { type: "string" },
    rounds: { type: "string", default: "1" },
    keys: { type: "string", default: "100" },
    trace: { type: "boolean", default: false },
  },
});
if (values.program) process.env.VZ_DESKTOP_PROGRAM = values.program;
process.env.VZ_DESKTOP_PROGRAM ||= new URL("../../build/dev/app/velmora-zenth-desktop", import.meta.url).pathname;
const kBareWebview =
  values["bare-webview"] ?? join(dirname(dirname(process.env.VZ_DESKTOP_PROGRAM)), "tests/e2e/vz-e2e-bare-webview");
const parts = new Set(values.parts.split(","));
const pieces = Number(values.pieces);
const itemCount = Number(values.items);

const kWorkspaceId = "0d6f3c1e-8a2b-4f57-9c14-7b2e5a9d3f60";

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
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
const load = () => `load ${loadavg()[0].toFixed(1)}`;

// Figures by name and program, for the medians printed last.
const figures = new Map();
function note(name, label, value) {
  const program = label.replace(/^\[([^,]*),.*$/s, "$1").trim();
  const byLabel = figures.get(name) ?? new Map();
  byLabel.set(program, [...(byLabel.get(program) ?? []), value]);
  figures.set(name, byLabel);
}

// Starts --sends chats, each with a reply the engine gives at once; the time
// from the click on Send to the frame that paints the reply's first piece.
async function measureSend(app, label) {
  const times = [];
  for (let i = 0; i < Number(values.sends); i++) {
    await startChat(app);
    await typeInto(app, ".vz-chat-composer textarea", "say hello");
    await app.session.execute(`
      window.__vzSent = null;
      window.__vzFirstDelta = null;
      const send = [...document.querySelectorAll(".vz-chat-composer button")].find((b) => b.textContent.trim() === "Send");
      const watch = new MutationObserver(() => {
        if (window.__vzSent === null || !document.querySelector(".vz-chat-view .vz-chat-item-assistant")?.textContent.trim()) return;
        watch.disconnect();
        requestAnimationFrame(() => { window.__vzFirstDelta = performance.now() - window.__vzSent; });
      });
      watch.observe(document.querySelector(".vz-chat-main"), { subtree: true, childList: true, characterData: true });
      send.addEventListener("click", () => { window.__vzSent = performance.now(); }, { capture: true, once: true });
      send.click();
      return true;`);
    times.push(await waitWith(app, "the reply's first piece painted", "return window.__vzFirstDelta;", [], 60000));
    await turnEnded(app);
  }
  const sorted = [...times].sort((a, b) => a - b);
  note("send to first painted piece", label, percentile(sorted, 50));
  console.log(
    `${label}Send to the first painted piece of the reply over ${times.length} new chats: ` +
      `p50 ${percentile(sorted, 50).toFixed(1)} ms, each ${times.map((t) => t.toFixed(0)).join(", ")} ms (${load()})`,
  );
}

async function measurePieces(app, control, label) {
  await newChat(app, "slow measurement");
  // The page notes when the reply that carried each marker was read, when
  // the page first showed it (the check, the fold and the rendering done)
  // and the next frame after that (it is painted then).
  await app.session.execute(`
    window.__vzSeen = {};
    window.__vzShown = {};
    window.__vzRead = {};
    const parse = JSON.parse;
    window.__vzParse = parse;
    JSON.parse = function (text, reviver) {
      const value = parse.call(this, text, reviver);
      if (typeof text === "string" && text.includes('"delta"')) {
        const t = performance.timeOrigin + performance.now();
        for (const match of text.matchAll(/m(\\d+)x/g)) window.__vzRead[match[1]] ??= t;
      }
      return value;
    };
    const view = document.querySelector(".vz-chat-view");
    window.__vzPieces = new MutationObserver(() => {
      const text = view.textContent;
      for (const match of text.matchAll(/m(\\d+)x/g)) {
        if (window.__vzSeen[match[1]] === undefined) {
          window.__vzSeen[match[1]] = 0;
          window.__vzShown[match[1]] = performance.timeOrigin + performance.now();
          requestAnimationFrame(() => { window.__vzSeen[match[1]] = performance.timeOrigin + performance.now(); });
        }
      }
    });
    window.__vzPieces.observe(view, { subtree: true, childList: true, characterData: true });
    return true;`);
  const times = [];
  const before = [];
  const page = [];
  const frame = [];
  for (let i = 0; i < pieces; i++) {
    const sent = now();
    await feed(control, ` m${i}x`);
    const [seen, shown, read] = await waitWith(
      app,
      `piece ${i}`,
      "const i = arguments[0]; return window.__vzSeen[i] ? [window.__vzSeen[i], window.__vzShown[i], window.__vzRead[i] ?? null] : null;",
      [String(i)],
    );
    // The first pieces also pay for the page's first rendering of a reply
    // (code compiled, glyphs drawn); the figures leave them out.
    if (i < 10) continue;
    times.push(seen - sent);
    frame.push(seen - shown);
    if (read !== null) {
      before.push(read - sent);
      page.push(shown - read);
    }
  }
  await feed(control, "END");
  // What follows is not slowed by the watch (the view's whole text read on
  // every change).
  await app.session.execute("window.__vzPieces.disconnect(); JSON.parse = window.__vzParse; return true;");
  const figures = (list) => {
    list.sort((a, b) => a - b);
    return `p50 ${percentile(list, 50).toFixed(1)} ms, p99 ${percentile(list, 99).toFixed(1)} ms`;
  };
  note("pieces p50", label, percentile([...times].sort((a, b) => a - b), 50));
  note("pieces p99", label, percentile([...times].sort((a, b) => a - b), 99));
  note("pieces page p99", label, percentile([...page].sort((a, b) => a - b), 99));
  console.log(
    `${label}engine output to painted text over ${times.length} pieces (after the first ten): ${figures(times)}, ` +
      `max ${times.at(-1).toFixed(1)} ms; of which engine, core and bridge to the reply read ${figures(before)}; ` +
      `the page (reply check, fold, rendering) ${figures(page)}; the frame after it ${figures(frame)} (${load()})`,
  );
  await turnEnded(app);
}

// Opens chat `id` from the history; answers the time from the click to the
// first painted frame that shows its items, when the page had read its reply
// (its own part of the first paint runs from there) and when the page first
// held its items (the rest is the frame).
async function timeOpen(again, id) {
  await again.session.execute(`
    const [id, traced] = arguments;
    window.__vzOpened = null;
    window.__vzChatRead = null;
    window.__vzChatShown = null;
    let clicked = null;
    const shown = new MutationObserver(() => {
      if (clicked === null || !document.querySelector('.vz-chat-view[data-thread-id="' + id + '"] .vz-chat-item')) return;
      window.__vzChatShown = performance.now() - clicked;
      shown.disconnect();
    });
    shown.observe(document.body, { subtree: true, childList: true });
    const parse = JSON.parse;
    JSON.parse = function (text, reviver) {
      const value = parse.call(this, text, reviver);
      if (clicked !== null && window.__vzChatRead === null && typeof text === "string" && text.includes(id) && text.includes('"items"')) {
        window.__vzChatRead = performance.now() - clicked;
      }
      return value;
    };
    const open = document.querySelector('.vz-chat-history-row[data-chat-id="' + id + '"] .vz-chat-history-open');
    open.addEventListener("click", () => {
      const start = performance.now();
      clicked = start;
      window.__vzClicked = start;
      // With --trace: the main thread's busy spans (a 4 ms ticker held up
      // by more than 12 ms) with how long each was held, each batch of
      // changes to the page (nodes added), each frame's start and the end
      // of its drawing (a message posted from the frame runs once it is drawn).
      const trace = (window.__vzTrace = []);
      const at = () => Math.round((performance.now() - start) * 10) / 10;
      if (traced) {
        let last = performance.now();
        const ticker = setInterval(() => {
          const now = performance.now();
          if (now - last > 12) trace.push([Math.round((last - start) * 10) / 10, "busy", Math.round(now - last)]);
          last = now;
          if (window.__vzOpened !== null) clearInterval(ticker);
        }, 4);
        const changes = new MutationObserver((records) => {
          trace.push([at(), "changes", records.reduce((n, r) => n + r.addedNodes.length, 0)]);
          if (window.__vzOpened !== null) changes.disconnect();
        });
        changes.observe(document.body, { subtree: true, childList: true });
      }
      const framed = () => {
        if (!traced) return;
        trace.push([at(), "frame"]);
        const channel = new MessageChannel();
        channel.port1.onmessage = () => trace.push([at(), "drawn"]);
        channel.port2.postMessage(0);
      };
      const seen = () => {
        framed();
        if (document.querySelector('.vz-chat-view[data-thread-id="' + id + '"] .vz-chat-item')) {
          requestAnimationFrame(() => {
            framed();
            window.__vzOpened = performance.now() - start;
          });
        } else {
          requestAnimationFrame(seen);
        }
      };
      seen();
    }, { capture: true, once: true });
    return true;`, [id, values.trace]);
  // By its row: the chats that --parts send starts share one title.
  await again.session.click(await again.session.find(`.vz-chat-history-row[data-chat-id="${id}"] .vz-chat-history-open`));
  const opened = await waitWith(again, "the chat's first paint", "return window.__vzOpened;", [], 120000);
  const [read, shown] = await again.session.execute("return [window.__vzChatRead, window.__vzChatShown];");
  if (values.trace) {
    // The drawing of the last frame ends after the first paint is taken.
    await new Promise((resolve) => setTimeout(resolve, 200));
    // The page's own marks ("vz:" ones) since the click, among the rest.
    const trace = await again.session.execute(`
      const trace = window.__vzTrace;
      for (const mark of performance.getEntriesByType("mark")) {
        if (mark.name.startsWith("vz:") && mark.startTime >= window.__vzClicked)
          trace.push([Math.round((mark.startTime - window.__vzClicked) * 10) / 10, mark.name.slice(3)]);
      }
      performance.clearMarks();
      return trace;`);
    const marks = [...trace, [read, "read"], [shown, "shown"]].filter(([at]) => at !== null).sort((a, b) => a[0] - b[0]);
    console.log(`  ${id}: ${marks.map((entry) => entry.join(" ")).join("; ")}`);
  }
  return { opened, read, shown };
}

async function measureStored(again, storedId, smallId, label) {
  await waitWith(
    again,
    "the history",
    "return document.querySelector('.vz-chat-history-row[data-chat-id=\"' + arguments[0] + '\"]') ? true : null;",
    [storedId],
  );
  // The core's part: the load command alone, answered and parsed.
  await again.session.execute(`
    window.__vzLoad = null;
    const start = performance.now();
    window.__VZ_SHELL__.invoke("load_chat_thread", { request: { supportedSchemaVersion: 1, threadId: arguments[0], waitForTitle: false } })
      .then(() => { window.__vzLoad = performance.now() - start; }, (e) => { window.__vzLoad = -1; });
    return true;`, [storedId]);
  const loadMs = await waitWith(again, "the load command", "return window.__vzLoad;", [], 120000);
  // The first chat shown after the start pays for the page's first drawing
  // of a chat (under Xvfb the web view's software GL compiles its shaders
  // then); the stored chat is opened after it.
  const first = await timeOpen(again, smallId);
  const stored = await timeOpen(again, storedId);
  // The rows in the page, and whether the newest item is in view.
  const [rows, newest] = await again.session.execute(`
    const scroller = document.querySelector(".vz-chat-view .vz-chat-scroll").getBoundingClientRect();
    const items = document.querySelectorAll(".vz-chat-view .vz-chat-item");
    const last = [...items].find((item) => item.dataset.index === String(arguments[0] - 1))?.getBoundingClientRect();
    return [items.length, last !== undefined && last.bottom <= scroller.bottom + 1 && last.bottom > scroller.top];`, [itemCount]);
  const rss = webProcesses(again.pid).map((p) => p.rssMiB);
  const at = (ms) => (ms === null ? "?" : ms.toFixed(1));
  note("stored first paint", label, stored.opened);
  note("stored page", label, stored.shown - stored.read);
  note("stored RSS", label, Math.max(...rss));
  console.log(
    `${label}the first chat opened after the start (2 items): first paint ${first.opened.toFixed(1)} ms after the click; then ` +
      `a stored chat of ${itemCount} items: first paint ${stored.opened.toFixed(1)} ms after the click ` +
      `(its reply read at ${at(stored.read)} ms, the page complete at ${at(stored.shown)} ms; the load command alone, ` +
      `before, ${loadMs.toFixed(1)} ms), ${rows} items in the page, the newest ${newest ? "in view" : "NOT in view"}, ` +
      `web process RSS ${rss.map((r) => r.toFixed(0)).join(", ")} MiB (${load()})`,
  );
  await measurePaging(again, label);
}

// Notes, for each Page Up, Page Down, Home or End, the time from its keydown
// to the first frame of the transcript at rest (the same scroll position two
// frames in a row, moved from where the key found it) with rows over the
// whole view, or a step that never got there within 5 s.
const kWatchSteps = `
  window.__vzSteps = [];
  if (window.__vzStepsWatched) return true;
  window.__vzStepsWatched = true;
  const scroller = () => document.querySelector(".vz-chat-view .vz-chat-scroll");
  const covered = (element) => {
    const box = element.getBoundingClientRect();
    const rows = [...element.querySelectorAll(".vz-chat-item")].map((row) => row.getBoundingClientRect())
      .filter((row) => row.bottom > box.top && row.top < box.bottom).sort((a, b) => a.top - b.top);
    if (rows.length === 0 || rows[0].top > box.top + 16 || rows.at(-1).bottom < box.bottom - 16) return false;
    return rows.every((row, i) => i === 0 || row.top - rows[i - 1].bottom < 16);
  };
  document.addEventListener("keydown", (event) => {
    if (!["PageUp", "PageDown", "Home", "End"].includes(event.key)) return;
    const element = scroller();
    const step = { key: event.key, start: performance.now(), from: element.scrollTop, last: null, seen: [] };
    const frame = () => {
      const t = performance.now();
      const top = element.scrollTop;
      const whole = covered(element);
      step.seen.push([Math.round(t - step.start), Math.round(top), whole]);
      if (step.last && step.last.top === top && top !== step.from && whole && step.last.whole) {
        window.__vzSteps.push({ key: step.key, ms: step.last.t - step.start });
        return;
      }
      step.last = { t, top, whole };
      if (t - step.start > 5000) window.__vzSteps.push({ key: step.key, ms: null, seen: step.seen.slice(-6) });
      else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }, true);
  return true;`;

async function measurePaging(app, label) {
  await app.session.execute(kWatchSteps);
  // A click into the transcript makes it what the keys scroll.
  await app.session.click(await app.session.find(".vz-chat-view .vz-chat-item-user .vz-chat-user-text"));
  const step = async (key, what) => {
    const before = await app.session.execute("return window.__vzSteps.length;");
    await type(app, key);
    const taken = await app.waitFor(what, `return window.__vzSteps.length > ${before} ? window.__vzSteps.at(-1) : null;`, 10000);
    // Where a step that never came to rest stood in its last frames.
    if (taken.ms === null) console.log(`${label}${what}: the last frames (ms, scroll top, rows over the view): ${JSON.stringify(taken.seen)}`);
    return taken.ms;
  };
  const pages = [];
  for (let i = 0; i < Number(values.pages); i++) pages.push(await step("\uE00E", `Page Up ${i}`));
  const top = await step("\uE011", "Home");
  const end = await step("\uE010", "End");
  const hit = await searchHit(app, Math.floor(itemCount / 2));
  const done = pages.filter((ms) => ms !== null).sort((a, b) => a - b);
  const ms = (value) => (value === null ? "never (5 s)" : `${value.toFixed(1)} ms`);
  if (done.length > 0) {
    note("page up p50", label, percentile(done, 50));
    note("page up p99", label, percentile(done, 99));
  }
  if (top !== null) note("jump to top", label, top);
  if (hit !== null) note("jump to search hit", label, hit);
  console.log(
    `${label}keys in the stored chat's transcript: Page Up over ${pages.length} steps from its end ` +
      (done.length > 0 ? `p50 ${percentile(done, 50).toFixed(1)} ms, p99 ${percentile(done, 99).toFixed(1)} ms` : "") +
      `${done.length < pages.length ? ` (${pages.length - done.length} never came to rest)` : ""}; ` +
      `Home to its top ${ms(top)}; End back ${ms(end)}; a search hit's item ${ms(hit)} (${load()})`,
  );
}

// Searches for the words of item `index` of the stored chat and times the
// click on the hit to the first frame that shows that item in view, at rest
// (the same scroll position two frames in a row); null after 5 s.
async function searchHit(app, index) {
  await clickNamed(app, ".vz-chat-tabs button", "Search");
  await typeInto(app, 'input[aria-label="Search chats"]', `(${index})`);
  await app.click(".vz-chat-search button[type=submit]");
  await app.waitFor("the hit", `return document.querySelector('[aria-label="Search results"] .vz-chat-history-open') ? true : null;`, 60000);
  await app.session.execute(`
    window.__vzHit = undefined;
    document.addEventListener("click", () => {
      const start = performance.now();
      let last = null;
      const look = () => {
        const t = performance.now();
        const scroller = document.querySelector(".vz-chat-view .vz-chat-scroll");
        const box = scroller.getBoundingClientRect();
        const row = scroller.querySelector('.vz-chat-item[data-index="${index}"]')?.getBoundingClientRect();
        const shown = row !== undefined && row.top >= box.top && row.bottom <= box.bottom;
        if (shown && last !== null && last.top === scroller.scrollTop) window.__vzHit = last.t - start;
        else if (t - start > 5000) window.__vzHit = null;
        else {
          last = shown ? { t, top: scroller.scrollTop } : null;
          requestAnimationFrame(look);
        }
      };
      requestAnimationFrame(look);
    }, { capture: true, once: true });
    return true;`);
  await app.click('[aria-label="Search results"] .vz-chat-history-open');
  return app.waitFor("the hit shown", "return window.__vzHit === undefined ? null : [window.__vzHit];", 10000).then(([ms]) => ms);
}

// xterm.js as the front end ships it; the page's policy refuses eval, so
// the library comes in as the script itself.
const kXtermScript = readFileSync(new URL("../../web/app/node_modules/@xterm/xterm/lib/xterm.js", import.meta.url), "utf8");
const kXtermStyle = readFileSync(new URL("../../web/app/node_modules/@xterm/xterm/css/xterm.css", import.meta.url), "utf8");

// Lays a terminal pane over the chat's side panel: a real shell started,
// read and written through the terminal commands, its screen in xterm.js.
async function openOverlayTerminal(app) {
  await app.session.execute(
    `const module = { exports: {} };
     (function (module, exports) {\n${kXtermScript}\n})(module, module.exports);
     window.__vzXterm = module.exports.Terminal;
     const style = document.createElement("style");
     style.textContent = arguments[0];
     document.head.append(style);
     return true;`,
    [kXtermStyle],
  );
  await app.session.execute(
    `const [workspaceId] = arguments;
     const shell = window.__VZ_SHELL__;
     const box = document.querySelector(".vz-chat-side").getBoundingClientRect();
     const host = document.createElement("div");
     host.className = "vz-measure-terminal";
     host.style.cssText = "position:fixed;z-index:1000;background:#000;left:" + box.left + "px;top:" + (box.top + box.height / 2) +
       "px;width:" + box.width + "px;height:" + box.height / 2 + "px";
     document.body.append(host);
     const columns = Math.max(20, Math.floor(box.width / 8) - 2);
     const rows = Math.max(5, Math.floor(box.height / 2 / 17) - 1);
     const terminal = new window.__vzXterm({ cols: columns, rows, scrollback: 1000, cursorBlink: false,
       fontFamily: '"DejaVu Sans Mono", "Ubuntu Mono", "Noto Sans Mono", monospace', fontSize: 13 });
     terminal.open(host);
     const request = { sessionId: crypto.randomUUID(), owner: { kind: "workspace", workspaceId, profile: { kind: "default" } } };
     window.__vzOverlay = { terminal, request, failure: null };
     (async () => {
       await shell.invoke("start_terminal", { request: { ...request, columns, rows, confirmedByBuilder: true } });
       terminal.onData((data) => void shell.invoke("write_terminal", { request: { ...request, input: data } }));
       for (;;) {
         const answer = await shell.invoke("read_terminal_output", { request });
         if (answer.kind === "output") terminal.write(Uint8Array.fromBase64(answer.bytesBase64));
         else if (answer.kind !== "idle") break;
       }
     })().catch((error) => { window.__vzOverlay.failure = String(error?.message ?? error?.code ?? error); });
     terminal.focus();
     return true;`,
    [kWorkspaceId],
  );
  await app.waitFor("the overlay shell's prompt", `
    if (window.__vzOverlay.failure) return "failed: " + window.__vzOverlay.failure;
    return document.querySelector(".vz-measure-terminal .xterm-rows")?.textContent.trim() ? true : null;`, 30000);
  // Times each key from its keydown to the change of the rows, and to the
  // next frame after it.
  await app.session.execute(`
    window.__vzLatency = [];
    window.__vzChanged = [];
    const rows = document.querySelector(".vz-measure-terminal .xterm-rows");
    let started = null;
    let before = "";
    document.addEventListener("keydown", () => { started = performance.now(); before = rows.textContent; }, true);
    new MutationObserver(() => {
      if (started === null || rows.textContent === before) return;
      const t = started;
      started = null;
      window.__vzChanged.push(performance.now() - t);
      requestAnimationFrame(() => window.__vzLatency.push(performance.now() - t));
    }).observe(rows, { subtree: true, childList: true, characterData: true });
    return true;`);
}

// Types keys into the overlay terminal, each after the previous one echoed,
// until `count` keys or, with `until`, until the page script `until`
// returns true. Answers the echo times.
async function typeKeys(app, count, until) {
  await app.session.execute("window.__vzOverlay.terminal.focus(); window.__vzLatency = []; window.__vzChanged = []; return true;");
  for (let i = 0; i < count; i++) {
    if (until && (await app.session.execute(until))) break;
    await type(app, i % 26 === 25 ? "\uE003" : String.fromCharCode(97 + (i % 26))); // a..y, then Backspace
    await app.waitFor(`echo ${i}`, `return window.__vzLatency.length > ${i} || null;`);
  }
  const sorted = (list) => list.sort((a, b) => a - b);
  const frame = sorted(await app.session.execute("return window.__vzLatency;"));
  const changed = sorted(await app.session.execute("return window.__vzChanged;"));
  await type(app, "\uE009u"); // Ctrl+U clears the line
  const figures = (times) => `p50 ${percentile(times, 50).toFixed(1)} ms, p99 ${percentile(times, 99).toFixed(1)} ms`;
  return {
    text: `rows changed ${figures(changed)}; next frame ${figures(frame)}; over ${frame.length} keys`,
    p50: percentile(frame, 50),
    p99: percentile(frame, 99),
  };
}

async function measureStream(app, control, label) {
  const bytes = Number(values["reply-bytes"]);
  const pieceBytes = Number(values["piece-bytes"]);
  const seconds = Number(values["reply-seconds"]);
  await newChat(app, "slow stream");
  await openOverlayTerminal(app);
  const idle = await typeKeys(app, Number(values.keys));
  note("idle echo p50", label, idle.p50);
  note("idle echo p99", label, idle.p99);
  console.log(`${label}keystroke to echo beside an idle chat (${load()}): ${idle.text}`);

  // The frame that shows the reply's end, and the longest frame meanwhile.
  await app.session.execute(`
    window.__vzStream = { start: performance.now(), end: null, frames: 0, longest: 0 };
    let last = performance.now();
    const tick = () => {
      const t = performance.now();
      const stream = window.__vzStream;
      stream.frames++;
      stream.longest = Math.max(stream.longest, t - last);
      last = t;
      const replies = document.querySelectorAll(".vz-chat-view .vz-chat-item-assistant .vz-chat-markdown");
      const tail = replies[replies.length - 1]?.lastElementChild;
      if (tail && tail.textContent.includes("flood-done")) stream.end = t;
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    // The reply's text as its pieces brought it, before the turn's end
    // replaces it with the whole text.
    const parse = JSON.parse;
    window.__vzStreamParse = parse;
    window.__vzDeltaBytes = 0;
    JSON.parse = function (text, reviver) {
      const value = parse.call(this, text, reviver);
      if (typeof text === "string" && text.includes('"delta"')) {
        const events = (found, depth) =>
          found && typeof found === "object" && depth < 4
            ? Array.isArray(found.events) ? found.events : Object.values(found).map((inner) => events(inner, depth + 1)).find(Boolean)
            : undefined;
        for (const event of events(value, 0) ?? []) {
          if (event.kind === "delta") window.__vzDeltaBytes += new TextEncoder().encode(event.text).length;
        }
      }
      return value;
    };
    if (arguments[0]) {
      // With --trace: the main thread's busy spans (a 4 ms ticker held up by
      // more than 12 ms), how much of each went to forced layouts (reads of
      // an element's scroll height, as the transcript's scrolling does), and
      // each frame's work from its start to the end of its drawing.
      const trace = (window.__vzStreamTrace = { spans: [], layout: 0, layouts: 0, frames: [] });
      let last = performance.now();
      let layoutBefore = 0;
      const ticker = setInterval(() => {
        const now = performance.now();
        if (now - last > 12) trace.spans.push([Math.round(now - last), Math.round(trace.layout - layoutBefore)]);
        layoutBefore = trace.layout;
        last = now;
        if (window.__vzStream.end !== null) clearInterval(ticker);
      }, 4);
      const height = Object.getOwnPropertyDescriptor(Element.prototype, "scrollHeight");
      window.__vzScrollHeight = height;
      Object.defineProperty(Element.prototype, "scrollHeight", {
        configurable: true,
        get() {
          const start = performance.now();
          const value = height.get.call(this);
          trace.layout += performance.now() - start;
          trace.layouts++;
          return value;
        },
      });
      const frame = () => {
        const start = performance.now();
        const channel = new MessageChannel();
        channel.port1.onmessage = () => trace.frames.push(performance.now() - start);
        channel.port2.postMessage(0);
        if (window.__vzStream.end === null) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    }
    return true;`, [values.trace]);
  const processes = [
    { name: "desktop", pid: app.pid },
    ...webProcesses(app.pid).map(({ pid }) => ({ name: "web", pid })),
  ];
  const cpuBefore = processes.map(({ pid }) => cpuSeconds(pid));
  const threadsBefore = processes.map(({ pid }) => threadSeconds(pid));
  await feed(control, `FLOOD ${bytes} ${pieceBytes} ${seconds}`);
  const during = await typeKeys(app, 100000, "return window.__vzStream.end !== null;");
  const stream = await app.waitFor("the reply's end painted", "return window.__vzStream.end === null ? null : window.__vzStream;", 600000);
  const cpu = processes.map(({ name, pid }, i) => `${name} ${(cpuSeconds(pid) - cpuBefore[i]).toFixed(1)} s`);
  const threads = processes.map(({ name, pid }, i) => {
    const after = threadSeconds(pid);
    const used = [...after].map(([thread, seconds]) => [thread, seconds - (threadsBefore[i].get(thread) ?? 0)]);
    if (name === "web") {
      // The page's own thread runs the scripts, styles, layout and paint
      // recording; software GL draws the frames on llvmpipe's threads.
      const drawing = used.filter(([thread]) => /^(llvmpipe|Skia|eadedCompositor|ThreadedCompositor)/.test(thread));
      note("stream web main CPU s", label, used.find(([thread]) => thread === "main")?.[1] ?? 0);
      note("stream web CPU s", label, used.reduce((sum, [, seconds]) => sum + seconds, 0));
      note("stream web drawing CPU s", label, drawing.reduce((sum, [, seconds]) => sum + seconds, 0));
    }
    const busy = used.filter(([, seconds]) => seconds >= 0.1).sort((a, b) => b[1] - a[1]);
    return `${name}: ${busy.map(([thread, seconds]) => `${thread} ${seconds.toFixed(1)}`).join(", ")}`;
  });
  const frames = stream.frames / ((stream.end - stream.start) / 1000);
  note("stream frames/s", label, frames);
  note("stream end painted s", label, (stream.end - stream.start) / 1000);
  note("stream echo p50", label, during.p50);
  note("stream echo p99", label, during.p99);
  console.log(
    `${label}a reply of ${bytes} bytes in pieces of ${pieceBytes} bytes over ${seconds} s (${load()}): ` +
      `its end painted ${((stream.end - stream.start) / 1000).toFixed(2)} s after it began; ` +
      `${frames.toFixed(0)} frames/s, the longest ${stream.longest.toFixed(0)} ms; ` +
      `processor time ${cpu.join(", ")} (by thread, s: ${threads.join("; ")})`,
  );
  console.log(`${label}keystroke to echo while the reply streams (${load()}): ${during.text}`);
  const deltaBytes = await app.session.execute(`
    JSON.parse = window.__vzStreamParse;
    if (window.__vzScrollHeight) Object.defineProperty(Element.prototype, "scrollHeight", window.__vzScrollHeight);
    return window.__vzDeltaBytes;`);
  if (deltaBytes !== bytes) console.log(`${label}the reply's pieces as the page read them held ${deltaBytes} of its ${bytes} bytes`);
  if (values.trace) {
    const trace = await app.session.execute("return window.__vzStreamTrace;");
    const busy = trace.spans.reduce((sum, [ms]) => sum + ms, 0);
    const longest = [...trace.spans].sort((a, b) => b[0] - a[0]).slice(0, 10);
    const frames = [...trace.frames].sort((a, b) => a - b);
    console.log(
      `${label}main thread held over 12 ms ${trace.spans.length} times, ${(busy / 1000).toFixed(2)} s in all, the longest ` +
        `(ms, of which forced layout) ${longest.map(([ms, layout]) => `${ms}/${layout}`).join(", ")}; forced layouts ` +
        `${trace.layouts}, ${(trace.layout / 1000).toFixed(2)} s; a frame's work from its start to its drawing over ` +
        `${frames.length} frames p50 ${percentile(frames, 50).toFixed(0)} ms, p99 ${percentile(frames, 99).toFixed(0)} ms`,
    );
  }
  await feed(control, "END");
  await turnEnded(app);
  console.log(`${label}web process after the stream: RSS ${webProcesses(app.pid).map((p) => p.rssMiB.toFixed(0)).join(", ")} MiB`);
}

// The bare page: a transcript's column that the reply's pieces are appended
// to as text, as they fall due, following its end each frame. Its title says
// when it began and when the frame that shows the end ran.
// The reply comes as a script of its own: a page from a file may not fetch.
const kBareStreamPage = `<!doctype html>
<html><head><meta charset="UTF-8" /><title>loading</title><link rel="stylesheet" href="page.css" />
<script src="reply.js" defer></script><script src="page.js" defer></script></head>
<body><div id="scroll"><div id="text"></div></div></body></html>`;
const kBareStreamStyle = `html { background: #0a0a0a; color: #fafafa; font: 13px/1.4 system-ui, "DejaVu Sans", sans-serif; }
body { margin: 0; }
#scroll { position: fixed; top: 40px; bottom: 120px; left: 300px; right: 0; overflow-y: auto; padding: 12px 16px; }
#text { white-space: pre-wrap; overflow-wrap: anywhere; }`;
const bareStreamScript = (pieceBytes, seconds) => `
const pieceBytes = ${pieceBytes}, seconds = ${seconds};
{
  const reply = window.__vzReply;
  const count = Math.ceil(reply.length / pieceBytes);
  const scroll = document.getElementById("scroll");
  const text = document.getElementById("text");
  // A moment for the window to settle, then the stream.
  setTimeout(() => {
    const start = performance.now();
    document.title = "started";
    let sent = 0;
    const append = () => {
      const due = Math.min(count, Math.floor(((performance.now() - start) / 1000 / seconds) * count) + 1);
      if (due > sent) {
        text.append(reply.slice(sent * pieceBytes, due * pieceBytes));
        sent = due;
      }
      if (sent < count) setTimeout(append, 1);
    };
    append();
    const frame = () => {
      scroll.scrollTop = scroll.scrollHeight;
      if (sent === count) document.title = "done " + (performance.now() - start).toFixed(1);
      else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }, 2000);
}`;

async function measureBareStream(desktop, label) {
  const bytes = Number(values["reply-bytes"]);
  const pieceBytes = Number(values["piece-bytes"]);
  const seconds = Number(values["reply-seconds"]);
  const folder = mkdtempSync(join(tmpdir(), "vz-bare-stream-"));
  try {
    writeFileSync(join(folder, "page.html"), kBareStreamPage);
    writeFileSync(join(folder, "page.css"), kBareStreamStyle);
    writeFileSync(join(folder, "page.js"), bareStreamScript(pieceBytes, seconds));
    writeFileSync(join(folder, "reply.js"), `window.__vzReply = ${JSON.stringify(floodText(bytes))};`);
    const env = {
      ...process.env,
      DISPLAY: desktop.display.name,
      HOME: desktop.home,
      XDG_CACHE_HOME: join(desktop.home, "cache"),
      MESA_SHADER_CACHE_DISABLE: "false",
    };
    const bare = new Child(kBareWebview, [`file://${folder}/page.html`, "1320", "820"], { env, stdio: ["pipe", "pipe", "pipe"] });
    try {
      await until("the bare page's stream", () => (/^started$/m.test(bare.output) ? true : undefined), 60000, 1);
      const [web] = webProcesses(bare.process.pid);
      const cpuBefore = cpuSeconds(web.pid);
      const threadsBefore = threadSeconds(web.pid);
      const done = await until("the bare page's end", () => bare.output.match(/^done (\S+)$/m)?.[1], 600000, 1);
      const cpu = cpuSeconds(web.pid) - cpuBefore;
      const main = (threadSeconds(web.pid).get("main") ?? 0) - (threadsBefore.get("main") ?? 0);
      note("bare end painted s", label, Number(done) / 1000);
      note("bare web CPU s", label, cpu);
      console.log(
        `${label}the same ${bytes} bytes as plain text in pieces of ${pieceBytes} bytes over ${seconds} s in a bare ` +
          `WebKitGTK page (${load()}): its end painted ${(Number(done) / 1000).toFixed(2)} s after it began; web process ` +
          `${cpu.toFixed(1)} s of processor time, its main thread ${main.toFixed(1)} s`,
      );
    } finally {
      await bare.stop();
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// The desktop's wrapper names the program it starts: point it at another.
// The tests start it without Mesa's shader cache; here the cache is on, in
// the private home, as on a user's machine (with it off, the first frame of
// each start compiles the shaders again, most of a second here).
function useProgram(desktop, program) {
  const wrapper = readFileSync(desktop.wrapper, "utf8")
    .replace(/exec '[^']*'/, () => `exec '${program}'`)
    .replace("MESA_SHADER_CACHE_DISABLE=true", "MESA_SHADER_CACHE_DISABLE=false");
  writeFileSync(desktop.wrapper, wrapper);
}

const programs = [...(values.before ? [["before", values.before]] : []), [values.before ? "after" : "", process.env.VZ_DESKTOP_PROGRAM]];
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor((list.length - 1) / 2)];

const desktop = await Desktop.start("measure_chat");
try {
  const control = installFakeClaude(desktop);
  // A first start with the last program writes the chats the stored part
  // opens (a reply, and one to grow) and warms the shader cache.
  useProgram(desktop, programs.at(-1)[1]);
  const first = await desktop.launch();
  await first.ready();
  await openChatScreen(first);
  const smallId = await newChat(first, "say hello");
  await turnEnded(first);
  const id = await newChat(first, "say hello again");
  await turnEnded(first);
  await first.quit();
  storeWorkspace(desktop, kWorkspaceId, "measure");
  if (parts.has("stored")) growStoredChat(desktop, id, itemCount);
  if (parts.has("stream")) {
    // A streaming reply's drawing compiles shaders of its own the first
    // time, as on a user's machine: this first stream, in a start of its
    // own, is printed and left out of the rounds' figures.
    useProgram(desktop, programs.at(-1)[1]);
    sql(desktop, "DELETE FROM documents WHERE key = 'thread-grid';");
    const warm = await desktop.launch();
    try {
      await warm.ready();
      await openChatScreen(warm);
      await measureStream(warm, control, "[first stream, warm-up] ");
    } finally {
      await warm.quit();
    }
    for (const byLabel of figures.values()) byLabel.delete("first stream");
  }

  // Every program starts --rounds times, in turn.
  for (let round = 0; round < Number(values.rounds); round++) {
    for (const [name, program] of programs) {
      const label = name ? `[${name}, round ${round + 1}] ` : "";
      useProgram(desktop, program);
      // The stored grid would open a chat at the start: each is opened by a click.
      sql(desktop, "DELETE FROM documents WHERE key = 'thread-grid';");
      const app = await desktop.launch();
      try {
        await app.ready();
        await openChatScreen(app);
        if (parts.has("stored")) await measureStored(app, id, smallId, label);
        if (parts.has("send")) await measureSend(app, label);
        if (parts.has("pieces")) await measurePieces(app, control, label);
        if (parts.has("stream")) await measureStream(app, control, label);
      } finally {
        await app.quit();
      }
      if (parts.has("bare")) await measureBareStream(desktop, label);
    }
  }
  if (figures.size > 0 && (programs.length > 1 || Number(values.rounds) > 1)) {
    console.log(`min / median / max over the rounds (${load()}):`);
    const spread = (list) => [Math.min(...list), median(list), Math.max(...list)].map((value) => value.toFixed(1)).join(" / ");
    for (const [key, byLabel] of figures) {
      console.log(`  ${key}: ${[...byLabel].map(([name, list]) => `${name || "this program"} ${spread(list)}`).join(", ")}`);
    }
  }
} finally {
  await desktop.stop();
}
