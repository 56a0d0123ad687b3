// Token usage in settings: the agent programs' own logs under the home are
// counted per program, the scan leaves its cache in the data folder, and the
// share card is saved through the real native save dialog (driven by
// xdotool) at the path the user types there.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { clickNamed, xdotool as xdotoolOn } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { until } from "./support/processes.mjs";
import { Keys } from "./support/webdriver.mjs";

let desktop;
let app;

const xdotool = (...args) => xdotoolOn(desktop, ...args);

// One Claude Code session log of 1,234 tokens, written now.
function writeClaudeLog(home) {
  const folder = join(home, ".claude", "projects", "demo");
  mkdirSync(folder, { recursive: true });
  const line = {
    type: "assistant",
    requestId: "req_1",
    message: { id: "msg_1", model: "claude-sonnet-4", usage: { input_tokens: 1000, output_tokens: 234 } },
    timestamp: new Date().toISOString(),
  };
  writeFileSync(join(folder, "session.jsonl"), `${JSON.stringify(line)}\n`);
}

// The program's visible windows.
async function windows() {
  const found = await xdotool("search", "--onlyvisible", "--pid", String(app.pid)).catch(() => "");
  return found.split("\n").filter((id) => id !== "");
}

before(async () => {
  desktop = await Desktop.start("token_usage");
  writeClaudeLog(desktop.home);
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  await app?.quit();
  await desktop?.stop();
});

test("settings show each program's tokens and the card is saved where the user typed", async () => {
  await app.session.press(",", [Keys.control]);
  const cell = '.vz-usage-table tr[data-engine="claude-code"] td:nth-of-type(4)';
  // The table stands from the start; its counts come with the scan.
  const allTime = await app.waitFor("the usage table's counts", `const text = document.querySelector(${JSON.stringify(cell)})?.textContent;
    return text && text !== "…" ? text : null;`);
  assert.equal(allTime, "1,234");
  const rows = await app.session.execute("return document.querySelectorAll('.vz-usage-table tbody tr').length;");
  assert.equal(rows, 7);
  assert.ok(existsSync(join(desktop.dataFolder, "agent-usage-scan-cache.json")), "the scan keeps its cache");
  await app.screenshot("usage");

  const before = new Set(await windows());
  await clickNamed(app, ".vz-token-usage button", "Save share card…");
  const dialog = await until("the save dialog", async () => (await windows()).find((id) => !before.has(id)), 30000, 100);
  await until("the dialog focused", async () => {
    await xdotool("windowfocus", "--sync", dialog).catch(() => {});
    return (await xdotool("getwindowfocus", "-f").catch(() => "")) === dialog || undefined;
  }, 30000, 100);
  await app.screenshot("save-dialog");
  const target = join(desktop.home, "my-card.png");
  const open = async () => (await windows()).includes(dialog);
  for (let attempt = 1; await open(); attempt++) {
    if (attempt > 10) throw new Error(`the save dialog did not take ${target}`);
    await xdotool("key", "ctrl+a");
    await xdotool("type", "--delay", "20", target);
    await xdotool("key", "Return");
    await until("the dialog to close", async () => ((await open()) ? undefined : true), 5000, 100).catch(() => false);
  }
  const said = await app.waitFor("the saved card", `
    const status = document.querySelector('.vz-token-usage [role="status"]')?.textContent ?? "";
    return status.startsWith("Saved to") ? status : null;`);
  assert.equal(said, `Saved to ${target}`);
  const png = readFileSync(target);
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  // The card as it was saved stays beside the screenshots.
  writeFileSync(join(desktop.shots, "card.png"), png);
});
