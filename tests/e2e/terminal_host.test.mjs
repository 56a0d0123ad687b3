// Terminals and quitting. Off (the default on Linux), a terminal ends when
// the program quits. Turned on in settings, the terminal host keeps it: the
// next start shows it again with its scrollback and the same shell. When
// the host is killed, the window says so once, and a new terminal still
// opens.
//
// Skipped (saying why) while the build does not serve the terminal start or
// the terminal host settings.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";
import { isRunning, until } from "./support/processes.mjs";
import { hostPid, openWorkspace, panes, runLine, served, storeWorkspace, waitForPhase, waitForRow } from "./support/workspace.mjs";

const kWorkspaceId = "c51e0a7d-2f94-4b3c-8d6a-91e7f0b2a4c5";

let desktop;

before(async () => {
  desktop = await Desktop.start("terminal_host");
  const first = await desktop.launch();
  await first.ready();
  await first.quit();
  storeWorkspace(desktop, kWorkspaceId, "quay");
});

after(async () => {
  const host = hostPid(desktop);
  if (host !== null && isRunning(host)) process.kill(host, "SIGKILL");
  await desktop?.stop();
});

// Starts the program; null (after skipping the test) when the build lacks
// one of `commands`.
async function launch(t, commands) {
  const app = await desktop.launch();
  await app.ready();
  for (const command of commands) {
    if (!(await served(app, command))) {
      await app.quit();
      t.skip(`this build does not serve ${command} yet`);
      return null;
    }
  }
  return app;
}

// The shell's process id, as the shell in the focused pane `index` says it.
async function shellPid(app, index) {
  await runLine(app, "echo pid-$$");
  const pane = await waitForRow(app, index, "^pid-\\d+$", "the shell's pid");
  return Number(pane.rows.findLast((row) => /^pid-\d+$/.test(row)).slice(4));
}

test("with keeping terminals running off, a terminal ends when the program quits", async (t) => {
  const app = await launch(t, ["start_terminal"]);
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

// Known gap: the kept terminal outlives the program, but after the restart
// its pane does not show it again yet. Reported as to do until it does.
test("with keeping terminals running on, a terminal outlives the program with its scrollback", {
  todo: "the pane does not rejoin the kept terminal after a restart yet",
}, async (t) => {
  const commands = ["start_terminal", "terminal_host_set_keep_agents_running", "load_workspace_layout"];
  const app = await launch(t, commands);
  if (app === null) return;
  let pid;
  try {
    await app.click(".vz-rail-end .vz-rail-item"); // Settings
    const keep = '.vz-terminal-host input[type="checkbox"]';
    await app.click(keep);
    await app.waitFor("the switch on", `return document.querySelector('${keep}')?.checked || null;`);
    await app.waitFor("the switch saved", "return document.querySelector('.vz-terminal-host')?.getAttribute('aria-busy') === 'false' || null;");
    await app.screenshot("keep-running-on");

    // The workspace's pane (the one the first test left, or a new one)
    // starts only now, after the switch.
    await openWorkspace(app, kWorkspaceId);
    if ((await panes(app)).length === 0) await app.click('[data-action="newTab"]');
    await waitForPhase(app, 0, "running");
    await runLine(app, "echo kept-$((2+3))");
    await waitForRow(app, 0, "^kept-5$", "the marker");
    pid = await shellPid(app, 0);
  } finally {
    await app.quit();
  }
  assert.ok(isRunning(pid), "the shell still runs after the program quit");

  const again = await desktop.launch();
  try {
    await again.ready();
    await again.waitFor("the workspace", "return document.querySelector('.vz-workspace') ? true : null;");
    await waitForRow(again, 0, "^kept-5$", "the kept pane with its scrollback");
    assert.equal(await shellPid(again, 0), pid, "the same shell answers");
    await again.screenshot("kept-after-restart");

    // The host is killed: the window says so, and a new terminal still opens.
    const host = hostPid(desktop);
    assert.ok(host !== null && isRunning(host), "a terminal host runs");
    process.kill(host, "SIGKILL");
    await again.waitFor("the host banner", "return document.querySelector('[data-banner=\"terminal-host-unavailable\"]') ? true : null;", 60000);
    await again.click(".vz-tab-new");
    const fresh = (await again.waitFor("a second tab", "return document.querySelectorAll('.vz-terminal').length === 2 || null;")) && 1;
    await waitForPhase(again, fresh, "running");
    await runLine(again, "echo alive-$((3+4))");
    await waitForRow(again, fresh, "^alive-7$", "the new terminal's echo");
    await again.screenshot("after-host-killed");
  } finally {
    await again.quit();
  }
});
