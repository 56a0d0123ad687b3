// Changing the palette repaints at once and survives a restart: the next
// start paints the chosen canvas from its very first page frame.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";
import { until } from "./support/processes.mjs";
import { Keys } from "./support/webdriver.mjs";

// The main window, centred on the 1600 x 1000 screen: a point of the blank
// main area below the home's content, and a point of the rail.
const kCanvasPoint = [1000, 700];
const kRailPoint = [200, 500];
// Before the page paints, the screen is the bare root, then the window's own
// background (the boot frame's dark canvas).
const kBeforePage = new Set(["#000000", "#0a0a0a"]);
const kNord = { canvas: "#2e3440", surface: "#3b4252" };

let desktop;
// Whether the core keeps the shell preferences (`save_shell_state` has a
// body). The first screen takes its palette from the core's stored
// preferences, so without it a chosen palette cannot survive a restart.
let coreSavesPreferences = true;

before(async () => {
  desktop = await Desktop.start("palette");
});

after(async () => {
  await desktop?.stop();
});

test("a palette chosen in settings repaints the window at once", async () => {
  const app = await desktop.launch();
  try {
    await app.ready();
    await app.session.press(",", [Keys.control]);
    await app.click('.vz-palette[data-palette-id="nord"]');
    const painted = await app.waitFor(
      "the repaint",
      `const root = document.documentElement;
       return root.dataset.palette === "nord" ? [getComputedStyle(root).backgroundColor, localStorage.getItem("vzen.palette"),
         localStorage.getItem("vzen.canvas")] : null;`,
    );
    assert.deepEqual(painted, ["rgb(46, 52, 64)", "nord", kNord.canvas]);
    await app.screenshot("nord");
    // The page has its new colours; the compositor puts them on screen a
    // frame or more later.
    // The settings page may cover the blank main area, so either the canvas
    // there or the rail's surface shows the palette has reached the screen.
    await until("the repaint on screen", async () => {
      const frame = await desktop.display.capture();
      return frame.at(...kCanvasPoint) === kNord.canvas || frame.at(...kRailPoint) === kNord.surface ? true : undefined;
    }, 10000);
    await app.session.execute(
      `window.__vzSave = null;
       window.__VZ_SHELL__.invoke("save_shell_state", { request: {} }).then(
         () => { window.__vzSave = "ok"; }, (error) => { window.__vzSave = error?.code ?? "failed"; });
       return true;`,
    );
    coreSavesPreferences = (await app.waitFor("save_shell_state's answer", "return window.__vzSave;")) !== "unavailable";
  } finally {
    await app.quit();
  }
});

test("the next start paints the chosen palette from its first frame", async (t) => {
  if (!coreSavesPreferences) return t.skip("this build cannot save the shell preferences (save_shell_state)");
  const program = desktop.startPlain();
  const seen = [];
  let first = null;
  try {
    await until(
      "the first screen in the chosen palette",
      async () => {
        const frame = await desktop.display.capture();
        const colour = frame.at(...kCanvasPoint);
        if (seen.at(-1) !== colour) seen.push(colour);
        if (first === null && !kBeforePage.has(colour)) {
          first = frame;
          frame.savePng(join(desktop.shots, "restart-first-frame.png"));
        }
        return frame.at(...kRailPoint) === kNord.surface ? frame : undefined;
      },
      60000,
      20,
    ).then((frame) => frame.savePng(join(desktop.shots, "restart-first-screen.png")));
  } finally {
    await program.stop();
  }
  assert.ok(first !== null, `the page painted (colours seen: ${seen.join(", ")})`);
  assert.equal(first.at(...kCanvasPoint), kNord.canvas, "the first page frame is the chosen canvas");
  const afterPage = seen.slice(seen.indexOf(kNord.canvas));
  assert.deepEqual(afterPage, [kNord.canvas], `no other colour once the page paints (${seen.join(", ")})`);
});

test("after the restart the settings still show the chosen palette", async (t) => {
  if (!coreSavesPreferences) return t.skip("this build cannot save the shell preferences (save_shell_state)");
  const app = await desktop.launch();
  try {
    await app.ready();
    await app.session.press(",", [Keys.control]);
    const chosen = await app.waitFor(
      "settings",
      `return document.querySelector('.vz-palette[aria-checked="true"]')?.dataset.paletteId ?? null;`,
    );
    assert.equal(chosen, "nord");
    await app.screenshot("after-restart");
  } finally {
    await app.quit();
  }
});
