// Terminals and quitting. Off (the default on Linux), a terminal ends when
// the program quits. Turned on in settings, the terminal host keeps it: the
// next start shows it again with its scrollback and the same shell. When
// the host is killed, its terminals end and new ones start in a new host;
// when no host can start, the window says so once and new terminals run
// inside the program.
//
// Skipped (saying why) while the build does not serve the terminal start or
// the terminal host settings.

import assert from "node:assert/strict";
import { readFileSync, renameSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";
import { isRunning, until } from "./support/processes.mjs";
import {
  hostPid,
  launchServing,
  openWorkspace,
  panes,
  runLine,
  storeWorkspaceAfterFirstRun,
  waitForPhase,
  waitForRow,
} from "./support/workspace.mjs";

const kWorkspaceId = "c51e0a7d-2f94-4b3c-8d6a-91e7f0b2a4c5";

let desktop;

before(async () => {
  desktop = await Desktop.start("terminal_host");
  await storeWorkspaceAfterFirstRun(desktop, kWorkspaceId, "quay");
});

after(async () => {
  const host = hostPid(desktop);
  if (host !== null && isRunning(host)) process.kill(host, "SIGKILL");
  // The program's log stays beside the screenshots: what the core said about
  // the terminal host is the first thing to read when this test fails.
  if (desktop) writeFileSync(join(desktop.shots, "program.log"), desktop.programLog());
  await desktop?.stop();
});

// Starts the program; null (after skipping the test) when the build lacks
// one of `commands`.
// The parent process of `pid`, from /proc.
function parentPid(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
}

// The terminal host's folder in the program's data folder.
function hostFolder(desktop) {
  return join(desktop.dataFolder, "pty-host");
}

// Whether the window shows the terminal host's banner.
async function banner(app) {
  return app.session.execute("return document.querySelector('[data-banner=\"terminal-host-unavailable\"]') !== null;");
}

// Opens a new tab, the `index`th terminal, has it echo `word` and answers
// its shell's process id.
async function newTerminal(app, index, word) {
  await app.click(".vz-tab-new");
  await app.waitFor(`terminal ${index + 1}`, `return document.querySelectorAll('.vz-terminal').length === ${index + 1} || null;`);
  await waitForPhase(app, index, "running");
  const [name, number] = word.split("-");
  await runLine(app, `echo ${name}-$((${number}+0))`);
  await waitForRow(app, index, `^${word}$`, `the echo of terminal ${index + 1}`);
  return shellPid(app, index);
}

// The shell's process id, as the shell in the focused pane `index` says it.
async function shellPid(app, index) {
  await runLine(app, "echo pid-$$");
  const pane = await waitForRow(app, index, "^pid-\\d+$", "the shell's pid");
  return Number(pane.rows.findLast((row) => /^pid-\d+$/.test(row)).slice(4));
}

test("with keeping terminals running off, a terminal ends when the program quits", async (t) => {
  const app = await launchServing(desktop, t, ["start_terminal"]);
  if (app === null) return;
  let pid;
  try {
    await openWorkspace(app, kWorkspaceId);
    await app.click('[data-action="newTab"]');
    await waitForPhase(app, 0, "running");
    pid = await shellPid(app, 0);
  } finally {
    await app.quit();
  }
  await until("the shell to end with the program", () => (isRunning(pid) ? undefined : true), 60000);
});

test("with keeping terminals running on, a terminal outlives the program with its scrollback", async (t) => {
  const commands = ["start_terminal", "terminal_host_set_keep_agents_running", "load_workspace_layout"];
  const app = await launchServing(desktop, t, commands);
  if (app === null) return;
  let pid;
  try {
    await app.click(".vz-rail-end .vz-rail-item"); // Settings
    const keep = '.vz-terminal-host input[type="checkbox"]';
    await app.click(keep);
    await app.waitFor("the switch on", `return document.querySelector('${keep}')?.checked || null;`);
    await app.waitFor("the switch saved", "return document.querySelector('.vz-terminal-host')?.getAttribute('aria-busy') === 'false' || null;");
    await app.screenshot("keep-running-on");

    // A terminal opened before the switch (the program reopens the
    // workspace the first test left, with its pane) is not the host's: the
    // switch keeps the terminals opened after it. Close that one, open one.
    await openWorkspace(app, kWorkspaceId);
    while ((await panes(app)).length > 0) {
      const before = (await panes(app)).length;
      // Its tab is named "Terminal" until the shell's start names it "bash",
      // which moves the close button left: a click aimed at it before the
      // change lands after it on the new-tab button, or lets go there.
      await waitForPhase(app, 0, "running");
      await app.click(".vz-tab-close");
      await app.waitFor("the tab closed", `return document.querySelectorAll('.vz-terminal').length < ${before} || null;`);
    }
    await app.click('[data-action="newTab"]');
    await waitForPhase(app, 0, "running");
    await runLine(app, "echo kept-$((2+3))");
    await waitForRow(app, 0, "^kept-5$", "the marker");
    pid = await shellPid(app, 0);
  } finally {
    await app.quit();
  }
  // Not merely still ending: the terminal host holds it.
  assert.ok(isRunning(pid), "the shell still runs after the program quit");
  assert.equal(parentPid(pid), hostPid(desktop), "the terminal host holds the shell");

  const again = await desktop.launch();
  try {
    await again.ready();
    await again.waitFor("the workspace", "return document.querySelector('.vz-workspace') ? true : null;");
    await waitForRow(again, 0, "^kept-5$", "the kept pane with its scrollback");
    assert.equal(await shellPid(again, 0), pid, "the same shell answers");
    await again.screenshot("kept-after-restart");

    // The host is killed: the kept terminal ends with it, a new host starts
    // and a new terminal opens in it.
    const host = hostPid(desktop);
    assert.ok(host !== null && isRunning(host), "a terminal host runs");
    process.kill(host, "SIGKILL");
    await waitForPhase(again, 0, "exited");
    const second = await newTerminal(again, 1, "alive-7");
    const respawned = hostPid(desktop);
    assert.ok(respawned !== null && respawned !== host, "a new terminal host started");
    assert.equal(parentPid(second), respawned, "the new terminal is the new host's");
    assert.equal(await banner(again), false, "a host that could start again is no news");

    // Killed where no host can start again (its folder is gone, a dangling
    // link in its place): the window says so once, and new terminals run
    // inside the program.
    renameSync(hostFolder(desktop), `${hostFolder(desktop)}-gone`);
    symlinkSync(join(desktop.home, "nowhere"), hostFolder(desktop));
    process.kill(respawned, "SIGKILL");
    await again.waitFor("the host banner", "return document.querySelector('[data-banner=\"terminal-host-unavailable\"]') ? true : null;", 60000);
    await waitForPhase(again, 1, "exited");
    const third = await newTerminal(again, 2, "alive-8");
    assert.equal(parentPid(third), again.pid, "the new terminal runs inside the program");
    await again.screenshot("after-host-killed");
  } finally {
    await again.quit();
  }
});
