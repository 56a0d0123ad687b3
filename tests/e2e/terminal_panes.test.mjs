// Terminals in the real window: a shell opens in the workspace's folder,
// runs what is typed and shows its output; a split gives the new pane its
// own shell and the old pane's terminal is told its new size.
//
// Skipped (saying why) while the build does not serve the terminal start.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";
import {
  launchServing,
  openNewTerminal,
  panes,
  runLine,
  storeWorkspaceAfterFirstRun,
  waitForPhase,
  waitForRow,
} from "./support/workspace.mjs";

const kWorkspaceId = "7a2e9c41-5b0d-4e8f-a613-2c9d7e5f1b08";

let desktop;
let root;

before(async () => {
  desktop = await Desktop.start("terminal_panes");
  root = await storeWorkspaceAfterFirstRun(desktop, kWorkspaceId, "harbor");
});

after(async () => {
  await desktop?.stop();
});

// The terminal's size as `stty size` reports it in pane `index`; each ask
// is numbered so that an earlier answer on the screen never counts.
let asked = 0;
async function sttySize(app, index) {
  const mark = `size-${++asked}`;
  await runLine(app, `echo ${mark} $(stty size | tr ' ' x)`);
  const pane = await waitForRow(app, index, `^${mark} \\d+x\\d+$`, `the size in pane ${index}`);
  const [rows, columns] = pane.rows
    .find((row) => row.startsWith(`${mark} `))
    .slice(mark.length + 1)
    .split("x")
    .map(Number);
  return { rows, columns };
}

// Asks for the size until `holds` accepts it: the pane tells its terminal
// a new size on its own schedule after a layout change.
async function sttySizeOnceItHolds(app, index, holds, limitMs = 60000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const size = await sttySize(app, index);
    if (holds(size) || Date.now() > until) return size;
  }
}

test("a terminal runs what is typed, and a split resizes it", async (t) => {
  const app = await launchServing(desktop, t, ["start_terminal"]);
  if (app === null) return;
  try {
    await openNewTerminal(app, kWorkspaceId);

    // The typed line holds the quotes; only the output is "hello" alone.
    await runLine(app, "echo hel''lo");
    await waitForRow(app, 0, "^hello$", "the echo");
    await runLine(app, "pwd");
    await waitForRow(app, 0, `^${root}$`, "the workspace folder");
    await app.screenshot("echo-hello");
    const whole = await sttySize(app, 0);

    await app.click('[data-action="splitRight"]');
    await waitForPhase(app, 1, "running");
    const [left, right] = await panes(app);
    assert.notEqual(left.session, right.session);
    assert.ok(right.focused, "the new pane has the focus");

    await app.click(`.vz-terminal[data-session-id="${left.session}"] .vz-terminal-screen`);
    await app.waitFor("the left pane's focus", "return document.querySelector('.vz-terminal')?.dataset.focused !== undefined || null;");
    const half = await sttySizeOnceItHolds(app, 0, (size) => size.columns < whole.columns * 0.6);
    assert.equal(half.rows, whole.rows);
    assert.ok(half.columns < whole.columns * 0.6, `${half.columns} columns after the split, ${whole.columns} before`);
    await app.screenshot("split");
  } finally {
    await app.quit();
  }
});
