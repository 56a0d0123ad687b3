// Measures how soon the title bar's plan-usage meter paints a new reading:
// a fake `claude` (tests/fixtures/fake_engines/agent_claude.py) in a Claude
// Code seat reports its plan usage through the status-line command of its
// launch, as Claude Code does, and the page notes when the gauge shows the
// new figure (a frame after the change, so painted). Not a test: run it by
// hand and read the figures.
//
//   node tests/e2e/measure_usage_meter.mjs [--program PATH] [--rounds N]
//
// The status line's time is taken by the fake just before it starts the
// status-line command (curl); the paint's in the page (Date.now), on the
// same clock. Between rounds the script waits a random time of up to a
// second and a half after the last paint, so some status lines land within
// the second in which the core holds publications back and wait for it:
// the figures include that throttle. Each figure carries the machine's
// load average.

import { readFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";

import { installAgentClaude, launchClaudeSeat } from "./support/agents.mjs";
import { Desktop } from "./support/desktop.mjs";
import { summary } from "./support/figures.mjs";
import { until } from "./support/processes.mjs";
import { runLine, storeWorkspaceAfterFirstRun, waitForRow } from "./support/workspace.mjs";

const { values: options } = parseArgs({
  options: {
    program: { type: "string" },
    rounds: { type: "string", default: "30" },
  },
});
if (options.program) process.env.VZ_DESKTOP_PROGRAM = options.program;
const rounds = Number(options.rounds);
const kWorkspaceId = "4e8a2c6f-1b7d-4f35-9c02-8d6e3a1f5b47";
const kGauge = '.vz-usage-meter > button[aria-label="Plan usage"]';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Notes, in the page, when the gauge next shows `arguments[1]`, one frame
// after the change.
const kWatch = `
  window.__vzPainted = null;
  const gauge = () => document.querySelector(arguments[0]);
  const observer = new MutationObserver(() => {
    if (gauge()?.textContent !== arguments[1]) return;
    observer.disconnect();
    requestAnimationFrame(() => (window.__vzPainted = Date.now()));
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  return true;`;

const desktop = await Desktop.start("measure_usage_meter");
try {
  installAgentClaude(desktop);
  await storeWorkspaceAfterFirstRun(desktop, kWorkspaceId, "harbor");
  const app = await desktop.launch();
  await app.ready();
  await launchClaudeSeat(app, kWorkspaceId);
  await waitForRow(app, 0, "fake claude code ready");
  await app.click(".vz-terminal");
  await app.waitFor("the meter", `return document.querySelector('${kGauge}') ? true : null;`, 60000);

  const log = join(desktop.home, "claude-status.jsonl");
  const reports = () =>
    readFileSync(log, "utf8")
      .trim()
      .split("\n")
      .map((line) => JSON.parse(line));
  const fromSent = [];
  const fromAnswered = [];
  for (let round = 0; round < rounds; ++round) {
    // Above the weekly window's 20%, so the gauge shows it.
    const used = 30 + (round % 60);
    await app.session.execute(kWatch, [kGauge, `${used}%`]);
    await runLine(app, `report usage ${used}`);
    const paintedAt = await app.waitFor(`the figure ${used}% (round ${round})`, "return window.__vzPainted;", 30000);
    const report = await until("the status line's log", () => reports()[round]);
    fromSent.push(paintedAt - report.sentAtMs);
    fromAnswered.push(paintedAt - report.answeredAtMs);
    await sleep(Math.random() * 1500);
  }
  summary("status line sent to painted figure", fromSent, { quantiles: [0.5, 0.9], min: true });
  summary("status line answered to painted figure", fromAnswered, { quantiles: [0.5, 0.9], min: true });
  await app.quit();
} finally {
  await desktop.stop();
}
