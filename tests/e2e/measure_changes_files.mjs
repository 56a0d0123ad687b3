// Measures the changes pane and the Files pane in the real window, over a
// repository with --files changed files, a tracked file of 4,000 changed
// lines and a folder of --entries entries:
// - "changes first paint": from a changes read's answer to the frame that
//   shows the pane ("vz.changes.first-paint"), for the first read and for
//   --runs reads after it;
// - the diff of the long file scrolled for three seconds: frames per second
//   and frames over 25 ms, while keys typed into a terminal beside it are
//   counted on its screen;
// - "folder paint": from the listing of the folder to the frame that shows
//   it expanded ("vz.files.listing-paint"), --runs times.
// Not a test: run it by hand and read the figures.
//
//   VZ_DESKTOP_PROGRAM=build/dev/app/velmora-zenth-desktop VZ_WEBDRIVER=/usr/bin/WebKitWebDriver \
//     xvfb-run -a dbus-run-session -- node tests/e2e/measure_changes_files.mjs [--files N] [--entries N] [--runs N]

import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";

import { Desktop } from "./support/desktop.mjs";
import { summary } from "./support/figures.mjs";
import { openWorkspace, storeWorkspaceAfterFirstRun, type, waitForPhase } from "./support/workspace.mjs";

const { values } = parseArgs({
  options: { files: { type: "string", default: "10000" }, entries: { type: "string", default: "2000" }, runs: { type: "string", default: "7" } },
});
const kWorkspace = "4d3c2b1a-6f5e-4d7c-8b9a-0f1e2d3c4b5a";
const kLines = 4000;

function makeRepository(root) {
  const git = (...args) => execFileSync("git", ["-C", root, "-c", "user.name=M", "-c", "user.email=m@example.com", ...args]);
  git("init", "-q", "-b", "main");
  const lines = (word) => Array.from({ length: kLines }, (_, i) => `${word} line ${i + 1}`).join("\n") + "\n";
  writeFileSync(join(root, "a-long.txt"), lines("old"));
  mkdirSync(join(root, "wide"));
  for (let i = 0; i < Number(values.entries); i++) writeFileSync(join(root, "wide", `entry-${String(i).padStart(5, "0")}.txt`), "x\n");
  git("add", ".");
  git("commit", "-q", "-m", "First");
  writeFileSync(join(root, "a-long.txt"), lines("new"));
  mkdirSync(join(root, "gen"));
  for (let i = 1; i < Number(values.files); i++) writeFileSync(join(root, "gen", `f${String(i).padStart(6, "0")}.txt`), "y\n");
}

const measures = (app, name) => app.session.execute(`return performance.getEntriesByName(${JSON.stringify(name)}).map((m) => m.duration);`);

async function changesPaint(app) {
  await app.click('[data-action="changes"]');
  await app.waitFor("the first read", "return performance.getEntriesByName('vz.changes.first-paint').length > 0 || null;", 120000);
  const first = (await measures(app, "vz.changes.first-paint"))[0];
  for (let run = 0; run < Number(values.runs); run++) {
    await app.click('[data-action="refresh"]');
    await app.waitFor("the read", `return performance.getEntriesByName('vz.changes.first-paint').length > ${run + 1} || null;`, 120000);
  }
  console.log(`changes first paint with ${values.files} files: first ${first.toFixed(1)} ms`);
  summary("changes first paint, later reads", (await measures(app, "vz.changes.first-paint")).slice(1));
}

// The window's own pace with nothing moving, for comparison.
async function idlePace(app) {
  await app.session.execute(`const frames = []; let last = null; const end = performance.now() + 1500; window.__vzIdle = null;
    const step = (now) => { if (last !== null) frames.push(now - last); last = now; if (now < end) requestAnimationFrame(step); else window.__vzIdle = frames; };
    requestAnimationFrame(step); return true;`);
  const frames = await app.waitFor("the idle frames", "return window.__vzIdle;", 20000);
  const seconds = frames.reduce((a, b) => a + b, 0) / 1000;
  console.log(`idle window: ${(frames.length / seconds).toFixed(1)} frames per second`);
}

async function diffScroll(app) {
  await app.click('[data-path="a-long.txt"] .vz-changes-name');
  await app.waitFor("the long diff", "return document.querySelectorAll('.vz-diff-line').length > 20 || null;", 60000);
  await app.click(".vz-terminal .xterm");
  await app.session.execute(`const lines = document.querySelector('.vz-diff-lines');
    const frames = []; let last = null; const end = performance.now() + 3000;
    window.__vzScroll = null;
    const step = (now) => {
      if (last !== null) frames.push(now - last);
      last = now;
      lines.scrollTop += 45;
      if (lines.scrollTop + lines.clientHeight >= lines.scrollHeight) lines.scrollTop = 0;
      if (now < end) requestAnimationFrame(step); else window.__vzScroll = frames;
    };
    requestAnimationFrame(step);
    return true;`);
  const typed = "echo " + "k".repeat(60);
  await type(app, typed);
  const frames = await app.waitFor("the scroll", "return window.__vzScroll;", 20000);
  const shown = await app.waitFor(
    "the typed keys",
    `const text = [...document.querySelectorAll('.vz-terminal .xterm-rows > div')].map((r) => r.textContent.trimEnd()).join("");
     return text.includes(${JSON.stringify(typed)}) || null;`,
    10000,
  ).catch(() => false);
  const seconds = frames.reduce((a, b) => a + b, 0) / 1000;
  console.log(`diff scroll: ${(frames.length / seconds).toFixed(1)} frames per second, ${frames.filter((f) => f > 25).length} of ${frames.length} frames over 25 ms`);
  console.log(`keys typed in the terminal beside it meanwhile: ${shown === true ? "all shown" : "some missing"}`);
}

async function folderPaint(app) {
  await app.click('[data-action="files"]');
  await app.waitFor("the tree", "return document.querySelector('.vz-files-row[data-path=\"wide\"]') ? true : null;");
  for (let run = 0; run < Number(values.runs); run++) {
    const before = (await measures(app, "vz.files.listing-paint")).length;
    await app.click('.vz-files-row[data-path="wide"] .vz-files-name');
    await app.waitFor("the folder", `return performance.getEntriesByName('vz.files.listing-paint').length > ${before} && document.querySelector('.vz-files-row[data-path^="wide/"]') ? true : null;`);
    const all = await measures(app, "vz.files.listing-paint");
    console.log(`folder of ${values.entries} entries expanded: ${all.at(-1).toFixed(1)} ms`);
    await app.click('.vz-files-row[data-path="wide"] .vz-files-name');
  }
}

const desktop = await Desktop.start("measure_changes_files");
try {
  const root = await storeWorkspaceAfterFirstRun(desktop, kWorkspace, "measured");
  makeRepository(root);
  const app = await desktop.launch();
  await app.ready();
  await openWorkspace(app, kWorkspace);
  await app.click('[data-action="newTab"]');
  await waitForPhase(app, 0, "running");
  await changesPaint(app);
  await idlePace(app);
  await diffScroll(app);
  await folderPaint(app);
  await app.screenshot("measured");
  await app.quit();
} finally {
  await desktop.stop();
}
