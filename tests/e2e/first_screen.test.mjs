// The first screen of the real program: its frame, an empty home, and the
// screens of features that are not built yet.

import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";
import { webProcesses } from "./support/process_figures.mjs";
import { Keys } from "./support/webdriver.mjs";

let desktop;
let app;

before(async () => {
  desktop = await Desktop.start("first_screen");
  app = await desktop.launch();
});

after(async () => {
  await app?.quit();
  await desktop?.stop();
});

test("the first screen shows the frame and an empty home", async () => {
  await app.ready();
  // The screen draws its heading and empty lines a moment after the frame:
  // on a loaded machine they are waited for, not read at once. Only what a
  // user sees counts: the screens warmed up out of sight beside it (Settings
  // among them, with an empty line of its own) are hidden from them.
  const shown = `const shown = (css) => [...document.querySelectorAll(css)].filter((e) => !e.closest('[aria-hidden="true"]'));`;
  await app.waitFor(
    "the Agents screen drawn",
    `${shown} return shown("h1")[0]?.textContent === "Agents" && shown(".vz-empty").length >= 2 || null;`,
  );
  await app.screenshot("home");
  const page = await app.session.execute(`
    ${shown}
    const text = (css) => shown(css)[0]?.textContent ?? null;
    return {
      path: location.pathname,
      title: text(".vz-titlebar-title"),
      drag: document.querySelector(".vz-titlebar").getAttribute("data-vz-drag-region"),
      heading: text("h1"),
      empty: shown(".vz-empty").map((p) => p.textContent),
      controls: [...document.querySelectorAll(".vz-titlebar button")].map((b) => b.getAttribute("aria-label")),
      bootFrameGone: document.querySelector(".boot") === null,
      inlineBackground: document.documentElement.style.backgroundColor,
    };`);
  assert.deepEqual(page, {
    path: "/agent",
    title: "Velmora",
    drag: "deep",
    heading: "Agents",
    empty: ["No Agents yet. Agents you create appear here.", "No workspaces yet."],
    controls: ["Notifications", "Settings", "Minimize", "Maximize", "Close"],
    bootFrameGone: true,
    inlineBackground: "",
  });
});

// The window tests run on a display without a GPU: WebKit's GPU painter
// would go through Mesa's software rasterizer there.
test("without a GPU to render with, the page paints on the processor", async (t) => {
  const nodes = (() => {
    try {
      return readdirSync("/dev/dri").filter((name) => name.startsWith("renderD"));
    } catch {
      return [];
    }
  })();
  if (nodes.length > 0) return t.skip("this machine has a render node");
  await app.ready();
  const [web] = webProcesses(app.pid);
  assert.ok(web, "the window's web process runs");
  const environment = readFileSync(`/proc/${web.pid}/environ`, "utf8").split("\0");
  assert.ok(environment.includes("WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"), "the web process paints on the processor");
});

test("screens of features not built yet name the feature", async () => {
  for (const [label, path] of [["Skills", "/skills"]]) {
    const buttons = await app.session.call("POST", "/elements", { using: "css selector", value: ".vz-rail-item" });
    const labels = await Promise.all(buttons.map((b) => app.session.call("GET", `/element/${Object.values(b)[0]}/text`)));
    await app.session.click(Object.values(buttons[labels.indexOf(label)])[0]);
    // The screen is drawn a moment after the click: wait for its text.
    const wanted = `${label} is not built yet in this version of Velmora.`;
    await app.waitFor(
      `the ${label} screen`,
      "return document.querySelector('.vz-placeholder p')?.textContent === arguments[0] || null;",
      30000,
      [wanted],
    );
    assert.equal(await app.session.execute("return location.pathname;"), path);
  }
  await app.screenshot("placeholder");
});

test("Ctrl+, opens settings and Ctrl+= zooms", async () => {
  await app.session.press(",", [Keys.control]);
  await app.waitFor("settings", "return document.querySelector('h1')?.textContent === 'Settings' || null;");
  await app.session.press("=", [Keys.control]);
  const zoom = await app.waitFor(
    "the zoom",
    "return document.documentElement.style.getPropertyValue('--vz-zoom') === '1.1' ? document.querySelector('.vz-zoom-value').textContent : null;",
  );
  assert.equal(zoom, "110%");
  await app.screenshot("settings");
});

test("settings offer only the terminal profiles this machine can start", async () => {
  // Still on the settings of the test before.
  const offered = await app.waitFor(
    "the terminal profiles",
    `const group = [...document.querySelectorAll("fieldset")].find((f) => f.querySelector("legend")?.textContent === "Terminals start with");
     if (!group || group.getAttribute("aria-busy") === "true") return null;
     return [...group.querySelectorAll("label")].map((label) => [label.textContent, label.querySelector("input").checked]);`,
  );
  assert.deepEqual(offered, [["The system's default shell", true]]);
});
