// Measures the desktop program's start as a user has it, with an empty data
// folder and with 1,000 workspaces and 10,000 chats stored: from process
// start to the main window on the display, to "startup.ready", and to the
// first screen's `bootstrap` answered; how long `bootstrap` itself took in
// the core ("performance.shell_bootstrap" total_ms); and the desktop
// process's resident memory (not its web processes') after 10 s idle, set
// against a bare WebKitGTK window's own process (support/bare_webview.c, the
// build's `vz-e2e-bare-webview`, or --bare-webview) after as long showing a
// static page: the toolkit, the web view's side of it and the software
// renderer, which the core's figure holds too. Not a test: run it by hand
// and read the figures.
//
//   node tests/e2e/measure_bootstrap.mjs [--program PATH] [--bare-webview PATH] [--runs N]
//
// The program starts plainly (no WebDriver) on a private display. Times are
// taken by polling (the screen every few tens of milliseconds, the log every
// 5 ms), so each is late by up to one poll.

import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { parseArgs } from "node:util";

import { Desktop } from "./support/desktop.mjs";
import { builtProgram, Child, until } from "./support/processes.mjs";

const { values } = parseArgs({
  options: { program: { type: "string" }, "bare-webview": { type: "string" }, runs: { type: "string", default: "5" } },
});
if (values.program) process.env.VZ_DESKTOP_PROGRAM = values.program;
process.env.VZ_DESKTOP_PROGRAM ||= new URL("../../build/dev/app/velmora-zenth-desktop", import.meta.url).pathname;
const kBareWebview =
  values["bare-webview"] ?? join(dirname(dirname(process.env.VZ_DESKTOP_PROGRAM)), "tests/e2e/vz-e2e-bare-webview");

// The centre of the screen lies in the centred main window; before the
// window maps it is the bare root.
const kWindowPoint = [800, 500];
const kRoot = "#000000";

const nowNs = () => BigInt(Date.now()) * 1000000n;

function seed(desktop) {
  const statements = `
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
    INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms)
      SELECT printf('00000000-0000-4000-8000-%012d', i), 'workspace ' || i, '${desktop.home}/w/' || i, i, i FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
    INSERT INTO chat_threads (id, profile_id, updated_at_unix_ms, payload)
      SELECT printf('10000000-0000-4000-8000-%012d', i), NULL, i, randomblob(2048) FROM n;`;
  execFileSync("sqlite3", [join(desktop.dataFolder, "velmora-zenth.sqlite3"), statements]);
}

async function oneStart(desktop, { idle }) {
  // The log gathers every start's lines: read only this start's.
  const offset = desktop.programLog().length;
  const programLog = () => desktop.programLog().slice(offset);
  const program = desktop.startPlain();
  try {
    // The wrapper creates the file before it writes the time into it.
    const startedFile = join(desktop.home, "started-ns");
    const started = await until("the program's start", () => {
      const text = existsSync(startedFile) ? readFileSync(startedFile, "utf8").trim() : "";
      return text ? BigInt(text) : undefined;
    });
    const shown = until(
      "the main window",
      async () => ((await desktop.display.capture()).at(...kWindowPoint) !== kRoot ? nowNs() : undefined),
      60000,
      0,
    );
    const logged = (pattern) =>
      until(`"${pattern}"`, () => (pattern.test(programLog()) ? nowNs() : undefined), 60000, 5);
    const [shownAt, readyAt, answeredAt] = await Promise.all([
      shown,
      logged(/event=startup\.ready/),
      logged(/event=performance\.shell_bootstrap/),
    ]);
    const log = programLog();
    const ms = (at) => Number(at - started) / 1e6;
    const figures = {
      windowShown: ms(shownAt),
      ready: ms(readyAt),
      readyInCore: Number(/startup\.ready elapsed_ms=(\d+)/.exec(log)[1]),
      setupInCore: Number(/setup_elapsed_ms=(\d+)/.exec(log)[1]),
      bootstrapAnswered: ms(answeredAt),
      bootstrapInCore: Number(/shell_bootstrap .*total_ms=(\d+)/.exec(log)[1]),
    };
    if (idle) {
      await new Promise((resolve) => setTimeout(resolve, 10000));
      Object.assign(figures, residentMiB(readFileSync(join(desktop.home, "pid"), "utf8").trim()));
    }
    return figures;
  } finally {
    await program.stop();
  }
}

// Most of the resident set is shared library pages (the web view's
// libraries, and the software renderer's under Xvfb): the process's own
// memory is the anonymous part.
function residentMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]);
  return { rssMiB: kib("VmRSS") / 1024, rssAnonMiB: kib("RssAnon") / 1024, rssFileMiB: kib("RssFile") / 1024 };
}

// The bare window's own process after 10 s showing a static page.
async function bareIdle(desktop) {
  const folder = mkdtempSync(join(tmpdir(), "vz-bare-idle-"));
  try {
    writeFileSync(join(folder, "page.html"), "<!doctype html><title>bare</title><p>Velmora</p>");
    const env = { ...process.env, DISPLAY: desktop.display.name, DBUS_SESSION_BUS_ADDRESS: desktop.bus, HOME: desktop.home };
    const program = builtProgram(kBareWebview, "vz-e2e-bare-webview");
    const bare = new Child(program, [`file://${folder}/page.html`, "1320", "820"], { env, stdio: ["pipe", "pipe", "pipe"] });
    try {
      await until("the bare page", () => (/^bare$/m.test(bare.output) ? true : undefined), 60000);
      await new Promise((resolve) => setTimeout(resolve, 10000));
      return residentMiB(bare.process.pid);
    } finally {
      await bare.stop();
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

function report(name, runs) {
  console.log(`\n${name}:`);
  for (const key of Object.keys(runs[0])) {
    const all = runs.map((run) => run[key]).filter((value) => value !== undefined);
    const sorted = [...all].sort((a, b) => a - b);
    console.log(`  ${key}: ${all.map((v) => v.toFixed(key.startsWith("rss") ? 1 : 0)).join(", ")} (median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)})`);
  }
}

const desktop = await Desktop.start("measure_bootstrap");
try {
  console.log(`program: ${process.env.VZ_DESKTOP_PROGRAM}`);
  // The very first start makes the data folder and plays the launch intro.
  await oneStart(desktop, { idle: false });
  for (const [name, prepare] of [
    ["empty data folder", () => {}],
    ["1,000 workspaces and 10,000 chats", () => seed(desktop)],
  ]) {
    prepare();
    const runs = [];
    for (let i = 0; i < Number(values.runs); ++i) runs.push(await oneStart(desktop, { idle: i === 0 }));
    report(name, runs);
    report("bare WebKitGTK window, its own process", [await bareIdle(desktop)]);
  }
} finally {
  await desktop.stop();
}
