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
    const frame = await desktop.display.capture();
    assert.equal(frame.at(...kCanvasPoint), kNord.canvas);
  } finally {
    await app.quit();
  }
});

test("the next start paints the chosen palette from its first frame", async () => {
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

test("after the restart the settings still show the chosen palette", async () => {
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
