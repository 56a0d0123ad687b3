// A terminal comes back as it was: a command the shell wrapped onto a second
// row, typed while the Changes pane made the terminal narrower, then a visit
// to another screen and back (the page rebuilds the screen from what the
// terminal replays, and the Changes pane is closed again), and the Changes
// pane opened again: the screen shows, row by row, what the terminal host's
// own screen holds. The shell is zsh, whose prompt first writes a mark padded
// to the terminal's width: painted at another width than it was written
// for, it leaves a row of its own.
//
// Skipped (saying why) while the build does not serve the terminal start or
// the terminal host settings.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";
import { isRunning, until } from "./support/processes.mjs";
import {
  hostPid,
  hostScreen,
  launchServing,
  openWorkspace,
  panes,
  runLine,
  storeWorkspaceAfterFirstRun,
  waitForPhase,
  waitForRow,
} from "./support/workspace.mjs";

const kWorkspaceId = "4d8b2f61-0c3e-4a7d-9b15-e6a2c0f3d917";

let desktop;

before(async () => {
  process.env.SHELL = "/bin/zsh";
  desktop = await Desktop.start("terminal_return");
  await storeWorkspaceAfterFirstRun(desktop, kWorkspaceId, "jetty");
});

after(async () => {
  const host = hostPid(desktop);
  if (host !== null && isRunning(host)) process.kill(host, "SIGKILL");
  await desktop?.stop();
});

// The terminal's width as the shell in pane 0 reads it, asked until `holds`
// accepts it (the pane tells its terminal a new size on its own schedule);
// each ask is numbered so that an earlier answer never counts.
let asked = 0;
async function columnsOnceTheyHold(app, holds) {
  for (;;) {
    const mark = `width-${++asked}`;
    await runLine(app, `echo ${mark} $(tput cols)`);
    const pane = await waitForRow(app, 0, `^${mark} \\d+$`, `the width ${mark}`);
    const columns = Number(pane.rows.find((row) => row.startsWith(`${mark} `)).slice(mark.length + 1));
    if (holds(columns)) return columns;
  }
}

async function toggleChanges(app, open) {
  await app.click('[data-action="changes"]');
  await app.waitFor(`the Changes pane ${open ? "open" : "closed"}`, `return (document.querySelector('.vz-changes') !== null) === ${open} || null;`);
}

test("a wrapped command is on its own rows after a visit to another screen", async (t) => {
  const commands = ["start_terminal", "terminal_host_set_keep_agents_running"];
  const app = await launchServing(desktop, t, commands);
  if (app === null) return;
  try {
    // The terminal host's terminals, whose screens it checkpoints.
    await app.click(".vz-rail-end .vz-rail-item"); // Settings
    const keep = '.vz-terminal-host input[type="checkbox"]';
    await app.click(keep);
    await app.waitFor("the switch saved", `return document.querySelector('${keep}')?.checked && document.querySelector('.vz-terminal-host')?.getAttribute('aria-busy') === 'false' || null;`);

    await openWorkspace(app, kWorkspaceId);
    await app.click('[data-action="newTab"]');
    await waitForPhase(app, 0, "running");
    const [{ session }] = await panes(app);
    const whole = await columnsOnceTheyHold(app, () => true);
    await toggleChanges(app, true);
    await app.click(".vz-terminal .xterm");
    const narrow = await columnsOnceTheyHold(app, (columns) => columns < whole);

    // Longer than a row at either width.
    const word = "w".repeat(narrow + 12);
    await runLine(app, `echo ${word}`);
    await waitForRow(app, 0, `^${word.slice(0, narrow)}$`, "the wrapped echo");
    await app.screenshot("before-leaving");

    await app.click(".vz-rail-end .vz-rail-item");
    await app.waitFor("another screen", "return document.querySelector('.vz-workspace') ? null : true;");
    await openWorkspace(app, kWorkspaceId);
    await waitForPhase(app, 0, "running");
    await toggleChanges(app, true);
    await app.click(".vz-terminal .xterm");
    const last = `width-${asked + 1}`;
    assert.equal(await columnsOnceTheyHold(app, (columns) => columns === narrow), narrow);

    // The pane and the host's checkpoint once both show the last answer and
    // the prompt after it, read again until they agree: each settles on its
    // own schedule (the host checkpoints after output stops, the pane paints
    // once a frame), so one read of each may catch them a moment apart. A
    // screen rebuilt wrong never agrees, and the failure shows both.
    const settled = (rows) => {
      const written = rows.filter((row) => row !== "");
      return written.length >= 2 && written.at(-2).startsWith(`${last} `) && /[#$]$/.test(written.at(-1));
    };
    const paneRows = () =>
      app.session.execute(
        'return [...document.querySelectorAll(".vz-terminal .xterm-rows > div")].map((row) => row.textContent.replace(/\\s+$/, ""));',
      );
    let seen = { pane: null, host: null };
    await until("the pane and the host's checkpoint to show one screen", async () => {
      const shown = await paneRows();
      const checkpoint = hostScreen(desktop, session);
      seen = { pane: shown, host: checkpoint };
      if (!settled(shown) || checkpoint === null || checkpoint.columns !== narrow || !settled(checkpoint.rows)) return undefined;
      return JSON.stringify(shown) === JSON.stringify(checkpoint.rows) ? true : undefined;
    }).catch((error) => {
      error.message += `; the pane showed ${JSON.stringify(seen.pane)}, the host's checkpoint ${JSON.stringify(seen.host)}`;
      throw error;
    });
    await app.screenshot("after-coming-back");
  } finally {
    await app.quit();
  }
});
