// A fast producer in a visible pane: `cat` of 64 MiB runs to its end in the
// window, and the pane answers typing right after.
//
// Skipped (saying why) while the build does not serve the terminal start.

import { join } from "node:path";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";
import {
  launchServing,
  openNewTerminal,
  runLine,
  storeWorkspace,
  waitForRow,
  writeBigFile,
} from "./support/workspace.mjs";

const kWorkspaceId = "e4b7d210-96c3-4a5f-8e1d-0f2a6c9b3d71";
let desktop;

before(async () => {
  desktop = await Desktop.start("terminal_throughput");
  const first = await desktop.launch();
  await first.ready();
  await first.quit();
  const root = storeWorkspace(desktop, kWorkspaceId, "flood");
  await writeBigFile(join(root, "big.txt"));
});

after(async () => {
  await desktop?.stop();
});

test("a 64 MiB cat finishes in a visible pane and the pane stays responsive", async (t) => {
  const app = await launchServing(desktop, t, ["start_terminal"]);
  if (app === null) return;
  try {
    await openNewTerminal(app, kWorkspaceId);
    await runLine(app, "cat big.txt; echo cat-$((1+1))-done");
    await waitForRow(app, 0, "^cat-2-done$", "the end of the cat", 240000);
    await waitForRow(app, 0, "^line 00838859 x+$", "the file's last line");
    await runLine(app, "echo after-$((4+5))");
    await waitForRow(app, 0, "^after-9$", "the echo after the flood");
    await app.screenshot("after-cat");
  } finally {
    await app.quit();
  }
});
