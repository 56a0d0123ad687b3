// Measures how soon the window marks an agent pane that waits for the user:
// a fake `claude` (tests/fixtures/fake_engines/agent_claude.py) in a Claude
// Code seat asks for permission with a Notification hook, sent through the
// terminal host's relay as Claude Code sends it, and the page notes when
// the pane's tab shows its mark; then the user answers and the page notes
// when the mark goes. Not a test: run it by hand and read the figures.
//
//   node tests/e2e/measure_attention.mjs [--program PATH] [--rounds N] [--host]
//
// With --host the pane is held by the terminal host (the settings' switch
// is turned on at a first start), whose relay carries the hook calls;
// without it the pane runs inside the program, whose own listener takes
// them.
//
// The hook's time is taken by the fake just before it starts the hook
// command (curl) and once the command has its answer (the host answers once
// the program has handled the call); the mark's in the page (Date.now in a
// mutation observer), on the same clock. The answer's time runs from the
// keydown of the answer's first key to the mark's going. Each figure
// carries the machine's load average.

import { readFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";

import { installAgentClaude, launchClaudeSeat } from "./support/agents.mjs";
import { Desktop } from "./support/desktop.mjs";
import { summary } from "./support/figures.mjs";
import { until } from "./support/processes.mjs";
import { hostPid, kEnter, runLine, storeWorkspace, type, waitForRow } from "./support/workspace.mjs";

const { values: options } = parseArgs({
  options: {
    program: { type: "string" },
    rounds: { type: "string", default: "20" },
    host: { type: "boolean", default: false },
  },
});
if (options.program) process.env.VZ_DESKTOP_PROGRAM = options.program;
const rounds = Number(options.rounds);
const kWorkspaceId = "5d2c7e1a-9b3f-4a60-8c14-7e2f9a0b3d65";

// Notes, in the page, when the first tab's mark next shows or goes.
const kWatch = `
  window.__vzMark = null;
  const tab = () => document.querySelector(".vz-tab");
  const want = arguments[0];
  const observer = new MutationObserver(() => {
    if (window.__vzMark === null && tab()?.hasAttribute("data-waiting") === want) {
      window.__vzMark = Date.now();
      observer.disconnect();
    }
  });
  observer.observe(document.body, { subtree: true, attributes: true, childList: true, attributeFilter: ["data-waiting"] });
  return true;`;

const desktop = await Desktop.start("measure_attention");
try {
  installAgentClaude(desktop);
  const first = await desktop.launch();
  await first.ready();
  if (options.host) {
    await first.click(".vz-rail-end .vz-rail-item"); // Settings
    const keep = '.vz-terminal-host input[type="checkbox"]';
    await first.click(keep);
    await first.waitFor("the switch on", `return document.querySelector('${keep}')?.checked || null;`);
    await first.waitFor(
      "the switch saved",
      "return document.querySelector('.vz-terminal-host')?.getAttribute('aria-busy') === 'false' || null;",
    );
  }
  await first.quit();
  storeWorkspace(desktop, kWorkspaceId, "harbor");
  const app = await desktop.launch();
  await app.ready();
  await launchClaudeSeat(app, kWorkspaceId);
  await waitForRow(app, 0, "fake claude code ready");
  const host = hostPid(desktop);
  if (options.host && host === null) throw new Error("the terminal host did not start");
  console.log(options.host ? `pane held by the terminal host (pid ${host})` : "pane inside the program");
  await app.click(".vz-terminal");

  const log = join(desktop.home, "claude-hooks.jsonl");
  const notifications = () =>
    readFileSync(log, "utf8")
      .trim()
      .split("\n")
      .map((line) => JSON.parse(line))
      .filter((call) => call.event === "Notification");
  const fromSent = [];
  const fromAnswered = [];
  const cleared = [];
  for (let round = 0; round < rounds; ++round) {
    await app.session.execute(kWatch, [true]);
    await runLine(app, "ask permission");
    const markedAt = await app.waitFor("the mark", "return window.__vzMark;");
    const call = await until("the hook's log", () => notifications()[round]);
    fromSent.push(markedAt - call.sentAtMs);
    fromAnswered.push(markedAt - call.answeredAtMs);

    await app.session.execute(kWatch, [false]);
    const keyAt = await app.session.execute("return Date.now();");
    await type(app, "y");
    const unmarkedAt = await app.waitFor("the mark gone", "return window.__vzMark;");
    cleared.push(unmarkedAt - keyAt);
    await type(app, kEnter);
    await waitForRow(app, 0, `claude heard: y$`);
  }
  summary("hook sent to mark", fromSent);
  summary("hook answered to mark", fromAnswered);
  summary("answer's first key to mark gone", cleared);
  await app.quit();
} finally {
  await desktop.stop();
}
