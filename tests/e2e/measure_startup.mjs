// Measures how long the desktop program takes from process start to its
// window on the display and to the first screen painted there, as a user
// sees it, set against a bare WebKitGTK window (support/bare_webview.c, the
// build's `vz-e2e-bare-webview`) that shows a static page of the same look:
// the programs start plainly (no WebDriver) on a private display that is
// read back until the window shows, then until the first screen's rail
// shows. Not a test: run it by hand and read the figures.
//
//   node tests/e2e/measure_startup.mjs [--program PATH] [--before PATH] [--bare-webview PATH]
//     [--runs N] [--cache off,on]
//
// Each run starts every program once, in turn (the program, --before if
// given, then the bare window), first with Mesa's shader cache off (as the
// tests start the program) and then with it on (as on a user's machine; the
// first start of each fills it), so that the figures of one run share the
// machine's load. Each start also says when the core answered the first
// screen's `bootstrap` (from the program's log), the moment the page's own
// screens can replace the first screen. The first start of a fresh home
// plays the launch intro; the figures are of the routine starts after it.
// Screen read-back takes a few tens of milliseconds per frame, so each
// figure is late by up to one frame, for every program alike.

import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { parseArgs } from "node:util";

import { Desktop, kHeight, kWidth } from "./support/desktop.mjs";
import { builtProgram, Child, until } from "./support/processes.mjs";

const { values } = parseArgs({
  options: {
    program: { type: "string" },
    before: { type: "string" },
    "bare-webview": { type: "string" },
    runs: { type: "string", default: "7" },
    cache: { type: "string", default: "off,on" },
  },
});
if (values.program) process.env.VZ_DESKTOP_PROGRAM = values.program;
process.env.VZ_DESKTOP_PROGRAM ||= new URL("../../build/dev/app/velmora-zenth-desktop", import.meta.url).pathname;
const kBareWebview =
  values["bare-webview"] ?? join(dirname(dirname(process.env.VZ_DESKTOP_PROGRAM)), "tests/e2e/vz-e2e-bare-webview");
const caches = values.cache.split(",");

// The main window: its size and the rail's colour in the default palette.
// The program centres its window on the display; the bare window sits at
// the display's corner. A point of the rail, from the window's corner.
const kWindow = { width: 1320, height: 820 };
const kRailPoint = [60, 410];
const kRail = "#121212";
const kRoot = "#000000";

// The bare window's page: the first screen's look (canvas, title bar, rail
// with its labels, an empty main pane) as one static page and a style sheet.
const kBarePage = `<!doctype html>
<html lang="en"><head><meta charset="UTF-8" /><title>bare</title><link rel="stylesheet" href="page.css" /></head>
<body><header>Velmora</header><nav>${["Agent", "Chat", "Code", "Routines", "Tickets", "Skills", "Workspaces", "Settings"]
  .map((label) => `<p>${label}</p>`)
  .join("")}</nav><main><h1>Agents</h1><p>No Agents yet. Agents you create appear here.</p></main></body></html>`;
const kBareStyle = `html { background: #0a0a0a; color: #fafafa; font: 13px system-ui, "DejaVu Sans", sans-serif; }
body { margin: 0; display: grid; grid-template: 2.4rem 1fr / 14rem 1fr; height: 100vh; }
header { grid-column: 1 / 3; padding: 0.6rem; border-bottom: 1px solid #2a2a2a; }
nav { background: #121212; border-right: 1px solid #2a2a2a; padding: 0.7rem; color: #a1a1a1; }
main { padding: 1.5rem; }`;

const nowNs = () => BigInt(Date.now()) * 1000000n;
const load = () => loadavg()[0].toFixed(1);

// A start of `command` on the display: when its window showed and when the
// rail did, in ms from the start; `origin` is the window's corner.
async function timeStart(desktop, start, origin, { settleMs = 0 } = {}) {
  const at = (point) => [origin[0] + point[0], origin[1] + point[1]];
  const windowPoint = at([kWindow.width / 2, kWindow.height / 2]);
  const railPoint = at(kRailPoint);
  const { child, startedNs, answered, setup } = await start();
  try {
    let shownAt = null;
    const railAt = await until(
      "the first screen",
      async () => {
        const frame = await desktop.display.capture();
        const seen = nowNs();
        if (shownAt === null && frame.at(...windowPoint) !== kRoot) shownAt = seen;
        return frame.at(...railPoint) === kRail ? seen : undefined;
      },
      60000,
      0,
    );
    const started = await startedNs();
    const ms = (ns) => Number(ns - started) / 1e6;
    const answeredAt = answered ? await answered() : null;
    const setupMs = setup ? await setup() : null;
    // The page keeps what it stores (the intro played) a moment later.
    if (settleMs > 0) await new Promise((resolve) => setTimeout(resolve, settleMs));
    return { shown: ms(shownAt ?? railAt), painted: ms(railAt), answered: answeredAt === null ? null : ms(answeredAt), setup: setupMs };
  } finally {
    await child.stop();
  }
}

// The desktop's wrapper names the program it starts and whether Mesa's
// shader cache is off.
function useProgram(desktop, program, cache) {
  const wrapper = readFileSync(desktop.wrapper, "utf8")
    .replace(/exec '[^']*'/, () => `exec '${program}'`)
    .replace(/MESA_SHADER_CACHE_DISABLE=(true|false)/, `MESA_SHADER_CACHE_DISABLE=${cache === "off"}`);
  writeFileSync(desktop.wrapper, wrapper);
}

function programStart(desktop, program, cache) {
  return async () => {
    useProgram(desktop, program, cache);
    const offset = desktop.programLog().length;
    const child = desktop.startPlain();
    // The core logs when it answered the first screen's bootstrap.
    const answered = () =>
      until(
        "the bootstrap answer",
        () => (/event=performance\.shell_bootstrap/.test(desktop.programLog().slice(offset)) ? nowNs() : undefined),
        60000,
        5,
      );
    const loggedAnswer = answered();
    // A start that fails before the answer is awaited (its window never
    // shows) must not end the measure with an unhandled rejection, which
    // would skip the clean-up of the desktop, its display and its driver.
    loggedAnswer.catch(() => {});
    // The core logs the end of its setup step, which runs before the loop
    // first maps and draws the window: its share of the start.
    const setup = async () => {
      await loggedAnswer;
      const ready = desktop.programLog().slice(offset).match(/startup\.ready elapsed_ms=(\d+) setup_elapsed_ms=(\d+)/);
      return ready ? { ready: Number(ready[1]), setup: Number(ready[2]) } : null;
    };
    return { child, startedNs: () => desktop.startedNs(), answered: () => loggedAnswer, setup };
  };
}

// The bare window starts through a wrapper of its own that notes its start
// the way the desktop's does.
function bareStart(desktop, folder, cache) {
  const program = builtProgram(kBareWebview, "vz-e2e-bare-webview");
  return async () => {
    const wrapper = join(folder, "bare.sh");
    writeFileSync(
      wrapper,
      [
        "#!/bin/sh",
        `date +%s%N > '${folder}/started-ns'`,
        `export HOME='${desktop.home}' XDG_CACHE_HOME='${desktop.home}/cache' DISPLAY='${desktop.display.name}'`,
        `export DBUS_SESSION_BUS_ADDRESS='${desktop.bus}'`,
        `export MESA_SHADER_CACHE_DISABLE=${cache === "off"}`,
        `exec '${program}' 'file://${folder}/page.html' ${kWindow.width} ${kWindow.height}`,
        "",
      ].join("\n"),
    );
    chmodSync(wrapper, 0o755);
    rmSync(join(folder, "started-ns"), { force: true });
    const child = new Child(wrapper, [], { stdio: ["pipe", "ignore", "ignore"] });
    const startedNs = async () => {
      const file = join(folder, "started-ns");
      await until("the bare window's start", () => (existsSync(file) && readFileSync(file, "utf8").trim() ? true : undefined));
      return BigInt(readFileSync(file, "utf8").trim());
    };
    return { child, startedNs };
  };
}

const stats = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return { min: sorted[0], median: sorted[Math.floor((sorted.length - 1) / 2)], max: sorted.at(-1) };
};
const fixed = (list, digits = 0) => list.map((v) => v.toFixed(digits)).join(", ");

const desktop = await Desktop.start("measure_startup");
const folder = mkdtempSync(join(tmpdir(), "vz-bare-startup-"));
try {
  writeFileSync(join(folder, "page.html"), kBarePage);
  writeFileSync(join(folder, "page.css"), kBareStyle);
  const centred = [(kWidth - kWindow.width) / 2, (kHeight - kWindow.height) / 2];
  const programs = [
    ["program", process.env.VZ_DESKTOP_PROGRAM],
    ...(values.before ? [["before", values.before]] : []),
  ];
  // The first start makes the data folder and plays the launch intro; the
  // page notes that it played once it has, so that the starts after it are
  // routine ones.
  await timeStart(desktop, programStart(desktop, programs[0][1], "on"), centred, { settleMs: 5000 });
  const figures = new Map();
  const loads = [];
  for (let run = 0; run < Number(values.runs); ++run) {
    for (const cache of caches) {
      const starts = [
        ...programs.map(([name, program]) => [name, programStart(desktop, program, cache), centred]),
        ["bare", bareStart(desktop, folder, cache), [0, 0]],
      ];
      for (const [name, start, origin] of starts) {
        const figure = await timeStart(desktop, start, origin);
        const key = `${name}, cache ${cache}`;
        figures.set(key, [...(figures.get(key) ?? []), figure]);
      }
      loads.push(loadavg()[0]);
    }
  }
  console.log(`program: ${process.env.VZ_DESKTOP_PROGRAM}${values.before ? `; before: ${values.before}` : ""}`);
  console.log(`bare window: ${kBareWebview}; load ${fixed(loads, 1)} (now ${load()})`);
  for (const [key, runs] of figures) {
    const painted = runs.map((r) => r.painted);
    const shown = runs.map((r) => r.shown);
    const answered = runs.map((r) => r.answered).filter((v) => v !== null);
    const setups = runs.map((r) => r.setup).filter((v) => v);
    console.log(
      `${key}: window shown ${fixed(shown)} ms; first screen painted ${fixed(painted)} ms` +
        (answered.length > 0 ? `; bootstrap answered ${fixed(answered)} ms` : "") +
        (setups.length > 0
          ? `; setup step ended ${fixed(setups.map((s) => s.ready))} ms after the start, having taken ${fixed(setups.map((s) => s.setup))} ms`
          : ""),
    );
  }
  // Each start against the bare window's start of the same run.
  for (const cache of caches) {
    const bare = figures.get(`bare, cache ${cache}`);
    for (const [name] of programs) {
      const runs = figures.get(`${name}, cache ${cache}`);
      const ratio = (pick) => stats(runs.map((r, i) => pick(r) / pick(bare[i])));
      const show = ({ min, median, max }) => `${min.toFixed(2)}/${median.toFixed(2)}/${max.toFixed(2)}`;
      console.log(
        `${name} against the bare window, cache ${cache} (min/median/max of each run's ratio): ` +
          `window shown ${show(ratio((r) => r.shown))}, first screen painted ${show(ratio((r) => r.painted))}`,
      );
    }
  }
} finally {
  rmSync(folder, { recursive: true, force: true });
  await desktop.stop();
}
