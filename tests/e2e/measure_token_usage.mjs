// Measures the token usage view in the real window on a fixture home: the
// agent programs' logs under it (--sessions Claude Code session logs of
// --lines assistant lines each, spread over the last 30 days), the click on
// the rail's Settings item to the first painted frame with the usage table
// and its chart, on a first visit (the scan runs, its cache is cold) and a
// second one, with the moments the page, the table and the chart first
// showed on the way; with --command, the scan command alone first; with
// --settle MS, the window is left alone that long after it is ready (the
// Settings page's code is readied by then); with --hide CSS (again and
// again), what the CSS matches is left out of the page, to find what costs.
// Not a test: run it by hand and read the figures.
//
//   VZ_DESKTOP_PROGRAM=build/dev/app/velmora-zenth-desktop \
//     xvfb-run -a dbus-run-session -- node tests/e2e/measure_token_usage.mjs [--sessions N] [--lines N] [--command] [--settle MS] [--hide CSS]...

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";

import { Desktop } from "./support/desktop.mjs";

const { values } = parseArgs({
  options: { sessions: { type: "string", default: "200" }, lines: { type: "string", default: "50" }, command: { type: "boolean", default: false },
    settle: { type: "string", default: "0" }, hide: { type: "string", multiple: true, default: [] } },
});
const kDayMs = 24 * 3600 * 1000;

// Claude Code's session logs of `sessions` sessions under the home.
function writeClaudeLogs(home, sessions, lines) {
  const folder = join(home, ".claude", "projects", "measured");
  mkdirSync(folder, { recursive: true });
  for (let session = 0; session < sessions; ++session) {
    const at = Date.now() - (session % 30) * kDayMs;
    const text = Array.from({ length: lines }, (_, line) =>
      JSON.stringify({
        type: "assistant",
        requestId: `req_${session}_${line}`,
        message: { id: `msg_${session}_${line}`, model: "claude-sonnet-4", usage: { input_tokens: 1000, output_tokens: 200 } },
        timestamp: new Date(at + line * 1000).toISOString(),
      }),
    ).join("\n");
    writeFileSync(join(folder, `session-${session}.jsonl`), `${text}\n`);
  }
}

// The click on a rail item to the frame after the page shows each of `css`,
// with the moments on the way: each of `steps` ([name, css]) first shown,
// and the frames that took longer than 50 ms (start and length).
function visit(app, label, css, steps = []) {
  return app.session.execute(
    `const [label, css, steps] = arguments;
     const button = [...document.querySelectorAll(".vz-rail-item")].find((b) => b.textContent.trim() === label);
     const seen = {};
     const t0 = performance.now();
     button.click();
     return new Promise((resolve) => {
       const shown = () => css.every((one) => document.querySelector(one));
       const note = () => { for (const [name, one] of steps) if (!(name in seen) && document.querySelector(one)) seen[name] = performance.now() - t0; };
       const long = [];
       let last = t0;
       const timed = (next) => (at) => {
         const now = performance.now();
         if (now - last > 50) long.push([last - t0, now - last]);
         last = now;
         next(at);
       };
       const frame = () => {
         note();
         if (shown()) requestAnimationFrame(timed(() => resolve({ ms: performance.now() - t0, seen, long })));
         else requestAnimationFrame(timed(frame));
       };
       requestAnimationFrame(timed(frame));
     });`,
    [label, css, steps],
  );
}

const kSteps = [
  ["the settings page", ".vz-settings"],
  ["the usage table, its counts to come", ".vz-usage-table"],
  ["the counts", '.vz-token-usage[aria-busy="false"] .vz-usage-table tbody tr[data-engine="cursor"]'],
];
// The table with its counts and the chart with its bars.
const kShown = ['.vz-token-usage[aria-busy="false"] .vz-usage-table tbody tr[data-engine="cursor"]', ".vz-usage-chart rect"];

const desktop = await Desktop.start("measure_token_usage");
try {
  writeClaudeLogs(desktop.home, Number(values.sessions), Number(values.lines));
  const app = await desktop.launch();
  await app.ready();
  await app.session.call("POST", "/timeouts", { script: 120000 });
  await new Promise((resolve) => setTimeout(resolve, Number(values.settle)));
  if (values.hide.length > 0) {
    // What the page costs without these parts: each --hide CSS is left out of it.
    await app.session.execute(`const style = document.createElement("style");
      style.textContent = arguments[0].map((one) => one + " { display: none !important; }").join("\\n");
      document.head.append(style);`, [values.hide]);
  }
  if (values.command) {
    // The scan alone, cold, from the page: what of a first visit is the core's answer.
    const ms = await app.session.execute(`const t0 = performance.now();
      return window.__VZ_SHELL__.invoke("agent_usage_snapshot", {}).then(() => performance.now() - t0);`);
    console.log(`agent_usage_snapshot, cold, answered the page in ${ms.toFixed(1)} ms`);
  }
  for (const round of ["first", "second"]) {
    const { ms, seen, long } = await visit(app, "Settings", kShown, kSteps);
    console.log(`token usage, ${round} visit: ${ms.toFixed(1)} ms to the painted table and chart`);
    for (const [name, at] of Object.entries(seen)) console.log(`  ${name} shown at ${at.toFixed(1)} ms`);
    for (const [at, length] of long) console.log(`  a frame of ${length.toFixed(1)} ms from ${at.toFixed(1)} ms`);
    await visit(app, "Chat", ["main"]);
  }
  await app.quit();
} finally {
  await desktop.stop();
}
