// Measures terminal panes in the real window: keystroke to echo on screen
// (p50 and p99 over 200 keys typed at a shell prompt), the rate of a 64 MiB
// `cat` into a visible pane (with xterm.js alone on the same bytes in the
// same web view, and the same bytes read through the command without a
// screen), and the web process's memory with 8 terminals each
// holding 5,000 rows. Not a test: run it by hand and read the figures.
//
//   node tests/e2e/measure_terminals.mjs [--program PATH] [--keys N] [--rounds N]
//     [--parts keys,cat,floor,reads,memory]
//
// Times are taken in the page (performance.now): a key's time runs from its
// keydown to the change of the pane's rows (the echo is painted in that
// frame) and, more cautiously, to the start of the next frame; the cat's from
// the Enter that starts it to the frame that shows its end marker. Beside the
// cat's rate it prints the frames the page drew meanwhile and the processor
// time each process spent, which shows where the time went. Each figure
// carries the machine's load average, since a loaded machine inflates them.

import { readFileSync, readdirSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";

import { Desktop } from "./support/desktop.mjs";
import {
  hostPid,
  kEnter,
  openWorkspace,
  runLine,
  storeWorkspace,
  type,
  waitForPhase,
  waitForRow,
  writeBigFile,
} from "./support/workspace.mjs";

const { values } = parseArgs({
  options: {
    program: { type: "string" },
    keys: { type: "string", default: "200" },
    rounds: { type: "string", default: "1" },
    parts: { type: "string", default: "keys,cat,floor,reads,memory" },
  },
});
if (values.program) process.env.VZ_DESKTOP_PROGRAM = values.program;
process.env.VZ_DESKTOP_PROGRAM ||= new URL("../../build/dev/app/velmora-zenth-desktop", import.meta.url).pathname;

const kWorkspaceId = "5b8e1f3a-0c7d-4e29-b6a1-d3f9c2e8a047";

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

// Records, in the page, the time from each keydown to the first change of
// the pane's rows, and to the next frame after it.
// Installed once; each round empties the two lists.
const kWatchKeys = `
  window.__vzLatency = [];
  window.__vzChanged = [];
  if (window.__vzWatching) return true;
  window.__vzWatching = true;
  const rows = document.querySelectorAll('.vz-terminal .xterm-rows')[arguments[0]];
  let started = null;
  let before = '';
  document.addEventListener('keydown', () => { started = performance.now(); before = rows.textContent; }, true);
  new MutationObserver(() => {
    if (started === null || rows.textContent === before) return;
    const t = started;
    started = null;
    window.__vzChanged.push(performance.now() - t);
    requestAnimationFrame(() => window.__vzLatency.push(performance.now() - t));
  }).observe(rows, { subtree: true, childList: true, characterData: true });
  return true;`;

const load = () => `load ${loadavg()[0].toFixed(1)}`;

async function keystrokes(app, count) {
  await app.session.execute(kWatchKeys, [0]);
  for (let i = 0; i < count; i++) {
    await type(app, i % 26 === 25 ? "\uE003" : String.fromCharCode(97 + (i % 26))); // a..y, then Backspace
    await app.waitFor(`echo ${i}`, `return window.__vzLatency.length > ${i} || null;`);
  }
  const sorted = (list) => list.sort((a, b) => a - b);
  const frame = sorted(await app.session.execute("return window.__vzLatency;"));
  const changed = sorted(await app.session.execute("return window.__vzChanged;"));
  await type(app, "\uE009u"); // Ctrl+U clears the line
  const figures = (times) => ({ p50: percentile(times, 50), p99: percentile(times, 99) });
  return { frame: figures(frame), changed: figures(changed), n: frame.length };
}

// Processor seconds a process has used so far (user and system).
function cpuSeconds(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "").split(" ");
    return (Number(fields[11]) + Number(fields[12])) / 100;
  } catch {
    return NaN;
  }
}

async function catRate(app, bytes, processes, round) {
  // A marker of this round's own, so the previous round's screen does not end it.
  const marker = `cat-${round + 1000}-done`;
  await app.session.execute(
    `window.__vzCat = null;
     window.__vzFrames = 0;
     const rows = document.querySelectorAll('.vz-terminal .xterm-rows')[0];
     let started = null;
     const count = () => { if (window.__vzCat === null) { window.__vzFrames++; requestAnimationFrame(count); } };
     document.addEventListener('keydown', (e) => {
       if (e.key === 'Enter' && started === null) { started = performance.now(); requestAnimationFrame(count); }
     }, true);
     const seen = new MutationObserver(() => {
       if (started === null || window.__vzCat !== null) return;
       if ([...rows.children].some((r) => r.textContent.trim() === arguments[0])) {
         requestAnimationFrame(() => { window.__vzCat = performance.now() - started; });
         seen.disconnect();
       }
     });
     seen.observe(rows, { subtree: true, childList: true, characterData: true });
     return true;`,
    [marker],
  );
  await type(app, `clear; cat big.txt; echo cat-$((${round}+1000))-done`);
  const before = processes.map(({ pid }) => cpuSeconds(pid));
  await type(app, kEnter);
  const ms = await app.waitFor("the end of the cat", "return window.__vzCat;", 600000);
  const frames = await app.session.execute("return window.__vzFrames;");
  const cpu = processes
    .map(({ name, pid }, i) => ({ name, used: cpuSeconds(pid) - before[i] }))
    .filter(({ used }) => Number.isFinite(used))
    .map(({ name, used }) => `${name} ${used.toFixed(1)} s`);
  return { seconds: ms / 1000, mbPerSecond: bytes / 1e6 / (ms / 1000), fps: frames / (ms / 1000), cpu };
}

// The same `cat` read from the page without a screen: a terminal of its own,
// started and read through the commands with `inFlight` reads out at a
// time, the answers decoded as the pane decodes them. The rate of the
// command path through the bridge, to set beside the pane's.
async function readPathRate(app, bytes, inFlight) {
  await app.session.execute(
    `const [inFlight, workspaceId, total] = arguments;
     window.__vzReads = null;
     const shell = window.__VZ_SHELL__;
     const request = { sessionId: crypto.randomUUID(), owner: { kind: "workspace", workspaceId, profile: { kind: "default" } } };
     (async () => {
       await shell.invoke("start_terminal", { request: { ...request, columns: 80, rows: 24, confirmedByBuilder: true } });
       while ((await shell.invoke("read_terminal_output", { request })).kind !== "idle");
       await shell.invoke("write_terminal", { request: { ...request, input: "cat big.txt\\n" } });
       const started = performance.now();
       let got = 0;
       let answers = 0;
       let crossed = 0;
       let newest = -1;
       const reader = async () => {
         while (got < total) {
           const answer = await shell.invoke("read_terminal_output", { request });
           if (answer.kind !== "output") continue;
           if (answer.sequence < newest) crossed++;
           newest = Math.max(newest, answer.sequence);
           got += Uint8Array.fromBase64(answer.bytesBase64).length;
           answers++;
         }
       };
       await Promise.all(Array.from({ length: inFlight }, reader));
       const ms = performance.now() - started;
       await shell.invoke("terminate_terminal", { request });
       window.__vzReads = { ms, got, answers, crossed };
     })().catch((error) => { window.__vzReads = { error: String(error?.message ?? error?.code ?? error) }; });
     return true;`,
    [inFlight, kWorkspaceId, bytes],
  );
  const reads = await app.waitFor("the read path's cat", "return window.__vzReads;", 600000);
  if (reads.error) throw new Error(`the read path failed: ${reads.error}`);
  return { ...reads, mbPerSecond: reads.got / 1e6 / (reads.ms / 1000) };
}

// xterm.js alone in the same web view: a terminal of the pane's size and
// options, laid over the page, given the bytes `cat` puts on the pty (the
// file's lines with CR LF) in 64 KiB writes, at most 16 of them waiting, timed to the frame after the
// last write is parsed. The floor the pane's rate is set against.
const kXtermScript = readFileSync(new URL("../../web/app/node_modules/@xterm/xterm/lib/xterm.js", import.meta.url), "utf8");

async function xtermFloorRate(app, bytes) {
  // The page's policy refuses eval, so the library comes in as the script itself.
  await app.session.execute(
    `if (window.__vzXterm) return true;
     const module = { exports: {} };
     (function (module, exports) {\n${kXtermScript}\n})(module, module.exports);
     window.__vzXterm = module.exports.Terminal;
     return true;`,
    [],
  );
  await app.session.execute(
    `const [total] = arguments;
     window.__vzFloor = null;
     const pane = document.querySelector('.vz-terminal');
     const box = pane.getBoundingClientRect();
     const host = document.createElement('div');
     host.style.cssText = 'position:fixed;z-index:1000;background:#000;left:' + box.left + 'px;top:' + box.top + 'px;width:' + box.width + 'px;height:' + box.height + 'px';
     document.body.append(host);
     const terminal = new window.__vzXterm({
       scrollback: 10000, cols: 80, rows: 24, cursorBlink: false,
       fontFamily: '"DejaVu Sans Mono", "Ubuntu Mono", "Noto Sans Mono", monospace', fontSize: 13,
     });
     terminal.open(host);
     const encoder = new TextEncoder();
     const chunk = 65536;
     const lines = Math.floor(total / 80);
     let text = '';
     const pieces = [];
     for (let i = 0; i < lines; i++) {
       text += ('line ' + String(i).padStart(8, '0') + ' ').padEnd(79, 'x') + '\\r\\n';
       if (text.length >= chunk) { pieces.push(encoder.encode(text)); text = ''; }
     }
     if (text) pieces.push(encoder.encode(text));
     const started = performance.now();
     // At most 1 MiB waits in xterm.js at a time, as a stream with flow control would keep it.
     let next = 0;
     let parsed = 0;
     const feed = () => {
       while (next < pieces.length && next - parsed < 16) {
         terminal.write(pieces[next++], () => {
           if (++parsed < pieces.length) return feed();
           requestAnimationFrame(() => {
             window.__vzFloor = { ms: performance.now() - started, bytes: pieces.reduce((n, p) => n + p.length, 0) };
             terminal.dispose();
             host.remove();
           });
         });
       }
     };
     feed();
     return true;`,
    [bytes],
  );
  const floor = await app.waitFor("xterm.js alone", "return window.__vzFloor;", 600000);
  return { seconds: floor.ms / 1000, mbPerSecond: floor.bytes / 1e6 / (floor.ms / 1000) };
}

// The web processes the program started, with their resident and
// proportional set sizes in MiB.
function webProcesses(pid) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8").trim();
      const [, comm, rest] = stat.match(/^\d+ \((.*)\) (.*)$/);
      const ppid = Number(rest.split(" ")[1]);
      if (ppid !== pid || !comm.startsWith("WebKitWebProces")) continue;
      const rollup = readFileSync(`/proc/${entry}/smaps_rollup`, "utf8");
      const kb = (name) => Number(rollup.match(new RegExp(`^${name}:\\s+(\\d+) kB`, "m"))?.[1] ?? 0);
      found.push({ pid: Number(entry), rssMiB: kb("Rss") / 1024, pssMiB: kb("Pss") / 1024 });
    } catch {
      // The process ended meanwhile.
    }
  }
  return found;
}

async function eightTerminals(app) {
  const before = webProcesses(app.pid);
  for (let i = 1; i < 8; i++) {
    await app.click(".vz-tab-new");
    await app.waitFor(`tab ${i + 1}`, `return document.querySelectorAll('.vz-terminal').length === ${i + 1} || null;`);
    await waitForPhase(app, i, "running");
  }
  // Each tab's terminal prints 5,000 rows; hidden tabs keep theirs too.
  for (let i = 0; i < 8; i++) {
    await app.click(`.vz-tab:nth-of-type(${i + 1}) button[role="tab"]`);
    await app.waitFor(`pane ${i} shown`, `return document.querySelectorAll('.vz-terminal')[${i}].dataset.focused !== undefined || null;`);
    await runLine(app, "clear; seq 1 5000");
    await waitForRow(app, i, "^5000$", `5,000 rows in pane ${i}`, 120000);
  }
  await new Promise((resolve) => setTimeout(resolve, 3000)); // let the collector settle before reading
  return { before, after: webProcesses(app.pid) };
}

const desktop = await Desktop.start("measure_terminals");
try {
  const first = await desktop.launch();
  await first.ready();
  await first.quit();
  const root = storeWorkspace(desktop, kWorkspaceId, "measure");
  const bytes = await writeBigFile(join(root, "big.txt"));

  const app = await desktop.launch();
  try {
    await app.ready();
    await openWorkspace(app, kWorkspaceId);
    await app.click('[data-action="newTab"]');
    await waitForPhase(app, 0, "running");
    await runLine(app, "clear");
    const rounds = Number(values.rounds);
    const parts = new Set(values.parts.split(","));
    for (let round = 1; round <= rounds && parts.has("keys"); round++) {
      const keys = await keystrokes(app, Number(values.keys));
      const { frame, changed } = keys;
      console.log(
        `keystroke to echo (${load()}): rows changed p50 ${changed.p50.toFixed(1)} ms, p99 ${changed.p99.toFixed(1)} ms; ` +
          `next frame p50 ${frame.p50.toFixed(1)} ms, p99 ${frame.p99.toFixed(1)} ms; over ${keys.n} keys`,
      );
    }
    const processes = [
      { name: "desktop", pid: app.pid },
      ...webProcesses(app.pid).map(({ pid }) => ({ name: "web", pid })),
      { name: "terminal host", pid: hostPid(desktop) },
    ];
    for (let round = 1; round <= rounds && parts.has("cat"); round++) {
      const cat = await catRate(app, bytes, processes, round);
      console.log(
        `cat of ${bytes} bytes (${load()}): ${cat.seconds.toFixed(2)} s, ${cat.mbPerSecond.toFixed(1)} MB/s; ` +
          `${cat.fps.toFixed(0)} frames/s; processor time ${cat.cpu.join(", ")}`,
      );
    }
    for (let round = 1; round <= rounds && parts.has("floor"); round++) {
      const floor = await xtermFloorRate(app, bytes);
      console.log(`xterm.js alone on the same bytes (${load()}): ${floor.seconds.toFixed(2)} s, ${floor.mbPerSecond.toFixed(1)} MB/s`);
    }
    for (let round = 1; round <= rounds && parts.has("reads"); round++) {
      for (const inFlight of [1, 2]) {
        const reads = await readPathRate(app, bytes, inFlight);
        console.log(
          `the same cat through the read command without a screen, ${inFlight} read(s) out (${load()}): ` +
            `${reads.mbPerSecond.toFixed(1)} MB/s, ${reads.answers} answers, ${(reads.ms / reads.answers).toFixed(1)} ms each, ` +
            `${reads.crossed} crossed`,
        );
      }
    }
    if (parts.has("memory")) {
      const memory = await eightTerminals(app);
      const show = (list) => list.map((p) => `pid ${p.pid}: RSS ${p.rssMiB.toFixed(0)} MiB, PSS ${p.pssMiB.toFixed(0)} MiB`).join("; ");
      console.log(`web process after the cat, one terminal: ${show(memory.before)}`);
      console.log(`web process with 8 terminals × 5,000 rows (${load()}): ${show(memory.after)}`);
    }
  } finally {
    await app.quit();
  }
} finally {
  await desktop.stop();
}
