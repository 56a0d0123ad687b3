// Measures a chat in the real window: engine output to painted text, p50 and
// p99 over N pieces of a reply streamed by the fake `claude`. Each piece is
// handed to the engine only after the previous one showed, so a figure is
// one piece's trip: engine, core, update read, render, next frame. Not a
// test: run it by hand and read the figures.
//
//   node tests/e2e/measure_chat.mjs [--program PATH] [--pieces N]

import { loadavg } from "node:os";
import { parseArgs } from "node:util";

import { feed, installFakeClaude, newChat, openChatScreen, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";

const { values } = parseArgs({ options: { program: { type: "string" }, pieces: { type: "string", default: "200" } } });
if (values.program) process.env.VZ_DESKTOP_PROGRAM = values.program;
const pieces = Number(values.pieces);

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
  await app.quit();
} finally {
  await desktop.stop();
}
