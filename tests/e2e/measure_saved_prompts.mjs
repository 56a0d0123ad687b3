// Measures the composer's saved prompts in the real window with a library of
// --prompts prompts (500, the most it holds): a search typed a key at a time,
// --gap MS apart (so that with a gap above the search's pause every key's
// answer comes and is drawn before the next key), --rounds times. For each
// key: the page's own work for the key (the input event's handling, the
// field drawn again) and the time to the frame after it; over the whole
// typing, the frames (one animation frame to the next), which take in the
// drawing of each answer's list too. Not a test: run it by hand and read the
// figures.
//
//   VZ_DESKTOP_PROGRAM=build/dev/app/velmora-zenth-desktop \
//     xvfb-run -a dbus-run-session -- node tests/e2e/measure_saved_prompts.mjs [--prompts N] [--gap MS] [--rounds N]

import { parseArgs } from "node:util";

import { clickNamed, installFakeClaude, openChatScreen, startChat, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { load, quantile } from "./support/figures.mjs";

const { values } = parseArgs({
  options: { prompts: { type: "string", default: "500" }, gap: { type: "string", default: "200" }, rounds: { type: "string", default: "3" } },
});
const kWords = ["deploy", "release", "review", "notes", "tests", "migration", "schema", "terminal", "agent", "ticket", "budget", "design"];
const kQuery = "prompt 04";

// A prompt of about 1,000 characters whose words vary with `n`.
function promptOf(n) {
  const words = Array.from({ length: 160 }, (_, i) => kWords[(n * 7 + i * 3) % kWords.length]);
  return { title: `Prompt ${String(n).padStart(3, "0")} ${kWords[n % kWords.length]}`, content: words.join(" ") };
}

async function storeLibrary(app, count) {
  for (let n = 0; n < count; ++n) {
    const saved = await app.invoke("save_prompt", { request: { schemaVersion: 1, expectedRevision: n, ...promptOf(n) } });
    if (!saved.ok) throw new Error(`save_prompt ${n}: ${JSON.stringify(saved)}`);
  }
}

// How many prompts the list holds: the rows in sight are drawn, the list is
// as tall as all of them.
const kListed = `(() => { const list = document.querySelector(".vz-chat-prompts-list"); return list ? Math.round(list.offsetHeight / 40) : 0; })()`;

// Types `query` into the search a key at a time; answers the times of each
// key and the frames meanwhile, in milliseconds.
function typeSearch(app, query, gapMs) {
  return app.session.execute(
    `const [query, gapMs] = arguments;
     const input = document.querySelector('.vz-chat-prompts input[aria-label="Search saved prompts"]');
     const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
     const afterFrame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
     const frames = [];
     let running = true;
     let last = performance.now();
     const tick = (now) => { frames.push(now - last); last = now; if (running) requestAnimationFrame(tick); };
     requestAnimationFrame((now) => { last = now; requestAnimationFrame(tick); });
     return (async () => {
       const work = [], toFrame = [];
       setValue.call(input, "");
       input.dispatchEvent(new Event("input", { bubbles: true }));
       await new Promise((resolve) => setTimeout(resolve, 600));
       for (let i = 1; i <= query.length; ++i) {
         const t0 = performance.now();
         setValue.call(input, query.slice(0, i));
         input.dispatchEvent(new Event("input", { bubbles: true }));
         work.push(performance.now() - t0);
         await afterFrame();
         toFrame.push(performance.now() - t0);
         await new Promise((resolve) => setTimeout(resolve, gapMs));
       }
       await new Promise((resolve) => setTimeout(resolve, 600));
       running = false;
       return { work, toFrame, frames, rows: ${kListed} };
     })();`,
    [query, gapMs],
  );
}

// "NAME: min, p50, p90, p99, max over N" with a tenth of a millisecond.
function figures(name, times) {
  const ms = (value) => `${value.toFixed(1)} ms`;
  const parts = [`min ${ms(Math.min(...times))}`, ...[0.5, 0.9, 0.99].map((q) => `p${q * 100} ${ms(quantile(times, q))}`)];
  console.log(`${name}: ${parts.join(", ")}, max ${ms(Math.max(...times))} over ${times.length} (load ${load()})`);
}

const desktop = await Desktop.start("measure_saved_prompts");
try {
  installFakeClaude(desktop);
  const app = await desktop.launch();
  await app.ready();
  const count = Number(values.prompts);
  await storeLibrary(app, count);
  await openChatScreen(app);
  await startChat(app, "claude");
  await clickNamed(app, ".vz-chat-composer button", "Saved prompts");
  await waitWith(app, `the ${count} prompts`, `return listed() === arguments[0] || null;`.replace("listed()", kListed), [count], 60000);
  const work = [], toFrame = [], frames = [];
  let rows = 0;
  for (let round = 0; round < Number(values.rounds); ++round) {
    const typed = await typeSearch(app, kQuery, Number(values.gap));
    work.push(...typed.work);
    toFrame.push(...typed.toFrame);
    frames.push(...typed.frames);
    rows = typed.rows;
  }
  await app.screenshot("searched");
  console.log(`${count} prompts, "${kQuery}" typed a key every ${values.gap} ms, ${values.rounds} rounds; ${rows} prompts match`);
  figures("key handled (the page's work for the input event)", work);
  figures("key to the frame after it", toFrame);
  figures("frames while typing (answers drawn too)", frames);
  await app.quit();
} finally {
  await desktop.stop();
}
