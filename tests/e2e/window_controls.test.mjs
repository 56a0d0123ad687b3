// The title bar's window controls, under a window manager as on a desktop.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";

import { Desktop, kHeight, kWidth } from "./support/desktop.mjs";

const run = promisify(execFile);

let desktop;
let app;

before(async () => {
  desktop = await Desktop.start("window_controls", { windowManager: true });
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  await app?.quit();
  await desktop?.stop();
});

const viewport = () => app.session.execute("return [innerWidth, innerHeight];");

// The window manager's state of our window, the only one it manages.
async function windowState() {
  const clients = (await run("xprop", ["-display", desktop.display.name, "-root", "_NET_CLIENT_LIST"])).stdout;
  const id = clients.match(/window id # (0x[0-9a-f]+)/)?.[1];
  return (await run("xprop", ["-display", desktop.display.name, "-id", id, "_NET_WM_STATE"])).stdout;
}

test("maximize fills the screen and restore brings the window back", async () => {
  // The application menu's bar stands above the page, inside the window.
  const [width, height] = await viewport();
  const menuBar = 820 - height;
  assert.equal(width, 1320);
  assert.ok(menuBar > 0 && menuBar < 60, `a menu bar of ${menuBar} pixels`);
  await app.click('.vz-window-button[aria-label="Maximize"]');
  await app.waitFor(
    "the maximized window",
    `return innerWidth === ${kWidth} && innerHeight === ${kHeight - menuBar} || null;`,
  );
  await app.waitFor("the restore button", "return document.querySelector('.vz-window-button[aria-label=\"Restore\"]') ? true : null;");
  await app.screenshot("maximized");
  await app.click('.vz-window-button[aria-label="Restore"]');
  await app.waitFor("the restored window", `return innerWidth === 1320 && innerHeight === ${height} || null;`);
  await app.waitFor("the maximize button", "return document.querySelector('.vz-window-button[aria-label=\"Maximize\"]') ? true : null;");
});

test("minimize hides the window", async () => {
  await app.click('.vz-window-button[aria-label="Minimize"]', 5000).catch(() => {});
  let state = "";
  for (let i = 0; i < 100 && !state.includes("_NET_WM_STATE_HIDDEN"); ++i) {
    state = await windowState().catch(() => "");
    if (!state.includes("_NET_WM_STATE_HIDDEN")) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.match(state, /_NET_WM_STATE_HIDDEN/);
});

test("close ends the program and keeps the window's place", async () => {
  await app.click('.vz-window-button[aria-label="Close"]', 5000).catch(() => {});
  assert.equal(await app.exited(30000), true, desktop.programLog());
  const saved = join(desktop.dataFolder, ".window-state.json");
  assert.ok(existsSync(saved));
  assert.match(readFileSync(saved, "utf8"), /"main"/);
  app = null;
});
