// The application menu of the real window: "Zoom In", chosen in the View
// menu through the accessibility bus as a screen reader chooses it, reaches
// the page as "app-menu-action", which zooms the page in one step; and in a
// build with no update target "Check for Updates…" stays off.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Desktop } from "./support/desktop.mjs";
import { isRunning, until } from "./support/processes.mjs";

const chooser = join(dirname(fileURLToPath(import.meta.url)), "support", "menu_item.py");

let desktop;
let app;

before(async () => {
  desktop = await Desktop.start("app_menu");
  // The accessibility bus starts on demand: started before the program, it
  // is there when the program registers.
  await until("the accessibility bus", () => choose("No Such Item").then((said) => (said !== null ? true : undefined)), 60000, 500);
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode || (app && !isRunning(app.pid))) console.log(desktop?.programLog().split("\n").slice(-80).join("\n"));
  await app?.quit();
  await desktop?.stop();
});

// Chooses the menu item `label` (with `--state`, only says whether it is
// "enabled" or "disabled"); "chosen", "missing", or null when the bus did
// not answer.
function choose(label, ...options) {
  const env = { ...process.env, DISPLAY: desktop.display.name, DBUS_SESSION_BUS_ADDRESS: desktop.bus };
  return new Promise((resolve) =>
    execFile("/usr/bin/python3", [chooser, label, ...options], { env }, (error, stdout) => resolve(error ? null : stdout.trim())),
  );
}

const zoom = () => app.session.execute('return document.documentElement.style.getPropertyValue("--vz-zoom") || "1";');

test("the menu's Zoom In zooms the page in", async () => {
  assert.equal(await zoom(), "1");
  // The menu takes actions once the page has told it its state: until then
  // the item is off and choosing it does nothing.
  await until("the page zoomed in from the menu", async () => {
    if ((await choose("Zoom In")) !== "chosen") return undefined;
    const zoomed = await app
      .waitFor("the zoom", 'return document.documentElement.style.getPropertyValue("--vz-zoom") === "1.1" || null;', 3000)
      .catch(() => null);
    return zoomed ?? undefined;
  }, 90000, 500);
  await app.screenshot("zoomed-in");
  assert.equal(await zoom(), "1.1");
});

// This build has no update target: once the page has told the menu its
// state (the zoom above went through), the check stays off, and Settings,
// Updates says why and offers neither the check nor the installer.
test("a build without an update target offers no check for updates", async () => {
  assert.equal(await choose("Check for Updates\u2026", "--state"), "disabled");
  await app.click('.vz-titlebar-controls [aria-label="Settings"]');
  const panel = await app.waitFor("the Updates panel", `const panel = document.querySelector(".vz-updates");
    return panel && panel.textContent.includes("Updates are not available in this build.") ?
      [...panel.querySelectorAll("button")].map((button) => [button.textContent, button.disabled]) : null;`);
  assert.deepEqual(panel, [["Check for updates", true], ["Download installer", true]]);
});
