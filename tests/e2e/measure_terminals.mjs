// Measures terminal panes in the real window: keystroke to echo on screen
// (p50 and p99 over 200 keys typed at a shell prompt, alone, while the
// terminal of another tab prints `yes` and while the pane beside it in a
// split prints `yes`), the rate of a 64 MiB
// `cat` into a visible pane (with xterm.js alone on the same bytes in the
// same web view, and the same bytes read through the command without a
// screen), and the web process's memory with 8 terminals each
// holding 5,000 rows, beside the same eight xterm.js terminals in a bare
// WebKitGTK window on the same display (support/bare_webview.c, the build's
// `vz-e2e-bare-webview`). Not a test: run it by hand and read the figures.
//
//   node tests/e2e/measure_terminals.mjs [--program PATH] [--bare-webview PATH]
//     [--host] [--keys N] [--rounds N] [--parts keys,flood,beside,cat,floor,reads,memory,bare] [--smaps]
//
// With --host the terminals are held by the terminal host (the settings'
// switch is turned on at a first start); without it they run inside the
// program. The host never waits for a slow reader: a pane or a read loop
// that falls 8 MiB behind is resynced and skips output, so a host-held
// cat's rate counts bytes that never reached the page (the read path says
// how many came); set the pane against the floor without --host. The bare window is looked for in the program's build folder
// (tests/e2e/vz-e2e-bare-webview) unless --bare-webview names it. The parts run
// in one window in the order above, so the memory figures include what the
// parts before them left behind: for the memory alone, run
// `--parts memory,bare`.
//
// A release build never lets WebDriver drive its window; for optimized
// figures use a build with the release flags and the tests on (see
// measure_agents.mjs).
//
// Times are taken in the page (performance.now): a key's time runs from its
// keydown to the change of the pane's rows (the echo is painted in that
// frame) and, more cautiously, to the start of the next frame; the cat's from
// the Enter that starts it to the frame that shows its end marker. Beside the
// cat's and xterm.js's rates it prints the frames the page drew meanwhile and
// the processor time each process spent, and the web process's main thread
// (where the page's scripts run; its other threads draw), which shows where
// the time went. Each figure carries the machine's load average, since a
// loaded machine inflates them; with --rounds each round takes the cat and
// xterm.js alone one after the other, so set the two of one round side by
// side.

import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { parseArgs } from "node:util";

import { Desktop } from "./support/desktop.mjs";
import { builtProgram, Child, isRunning, until } from "./support/processes.mjs";
import {
  hostPid,
  kEnter,
  openWorkspace,
  panes,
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
    "bare-webview": { type: "string" },
    host: { type: "boolean", default: false },
    keys: { type: "string", default: "200" },
    rounds: { type: "string", default: "1" },
    parts: { type: "string", default: "keys,flood,beside,cat,floor,reads,memory,bare" },
    smaps: { type: "boolean", default: false },
  },
});
if (values.program) process.env.VZ_DESKTOP_PROGRAM = values.program;
process.env.VZ_DESKTOP_PROGRAM ||= new URL("../../build/dev/app/velmora-zenth-desktop", import.meta.url).pathname;
const kBareWebview =
  values["bare-webview"] ?? join(dirname(dirname(process.env.VZ_DESKTOP_PROGRAM)), "tests/e2e/vz-e2e-bare-webview");

const kWorkspaceId = "5b8e1f3a-0c7d-4e29-b6a1-d3f9c2e8a047";

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

// Records, in the page, the time from each keydown to the first change of
// the pane's rows, and to the next frame after it; and, as a profile of
// where a key's time goes, when its `write_terminal` request left the page
// (the bridge serializes it), when the first output after it arrived (the
// bridge decodes its bytes) and when the frame after that arrival began
// (a frame asked for on arrival, so it is the frame the screen draws the
// echo in). Those stamps are only meaningful while no other pane prints.
// Each round empties the lists and watches pane `arguments[0]` anew (a
// split may have moved its rows).
const kWatchKeys = `
  window.__vzLatency = [];
  window.__vzChanged = [];
  window.__vzPhases = [];
  window.__vzRows = document.querySelectorAll('.vz-terminal .xterm-rows')[arguments[0]];
  window.__vzObserver?.disconnect();
  window.__vzKey = null;
  const changed = () => {
    const key = window.__vzKey;
    if (key === null || key.changed !== undefined || window.__vzRows.textContent === key.before) return;
    key.changed = performance.now();
    window.__vzChanged.push(key.changed - key.down);
    window.__vzPhases.push(key);
    requestAnimationFrame(() => window.__vzLatency.push(performance.now() - key.down));
  };
  window.__vzObserver = new MutationObserver(changed);
  window.__vzObserver.observe(window.__vzRows, { subtree: true, childList: true, characterData: true });
  if (window.__vzWatching) return true;
  window.__vzWatching = true;
  document.addEventListener('keydown', () => {
    window.__vzKey = { down: performance.now(), before: window.__vzRows.textContent };
  }, true);
  const stringify = JSON.stringify;
  JSON.stringify = function (value, ...rest) {
    const key = window.__vzKey;
    if (key !== null && key.sent === undefined && value?.cmd === 'write_terminal') key.sent = performance.now();
    return stringify.call(this, value, ...rest);
  };
  const arrived = () => {
    const key = window.__vzKey;
    if (key === null || key.sent === undefined || key.arrived !== undefined) return;
    key.arrived = performance.now();
    requestAnimationFrame((frame) => { key.frame = frame; key.frameCalled = performance.now(); });
  };
  for (const [owner, name] of [[Uint8Array, 'fromBase64'], [window, 'atob']]) {
    const decode = owner[name];
    if (typeof decode !== 'function') continue;
    owner[name] = function (...args) { arrived(); return decode.apply(this, args); };
  }
  return true;`;

const load = () => `load ${loadavg()[0].toFixed(1)}`;

async function keystrokes(app, count, pane = 0) {
  const frames = await frameIntervals(app);
  await app.session.execute(kWatchKeys, [pane]);
  for (let i = 0; i < count; i++) {
    await type(app, i % 26 === 25 ? "\uE003" : String.fromCharCode(97 + (i % 26))); // a..y, then Backspace
    await app.waitFor(`echo ${i}`, `return window.__vzLatency.length > ${i} || null;`);
  }
  const sorted = (list) => list.sort((a, b) => a - b);
  const frame = sorted(await app.session.execute("return window.__vzLatency;"));
  const changed = sorted(await app.session.execute("return window.__vzChanged;"));
  const phases = await app.session.execute("return window.__vzPhases;");
  await clearLine(app);
  const figures = (times) => ({ p50: percentile(times, 50), p99: percentile(times, 99) });
  return { frame: figures(frame), changed: figures(changed), n: frame.length, phases: keyPhases(phases), frames };
}

// The page's frame clock: the intervals between the frames of `ms` of
// animation frames asked for one after another (p50, p99 and the count).
// A key's echo is drawn in the first frame after its output arrives, so
// its wait for that frame is spread over one interval.
async function frameIntervals(app, ms = 2000) {
  await app.session.execute(
    `const [ms] = arguments;
     window.__vzFrameTimes = null;
     const times = [];
     const step = (now) => {
       times.push(now);
       if (now - times[0] < ms) requestAnimationFrame(step);
       else window.__vzFrameTimes = times.slice(1).map((t, i) => t - times[i]);
     };
     requestAnimationFrame(step);
     return true;`,
    [ms],
  );
  const intervals = await app.waitFor("the frames", "return window.__vzFrameTimes;", ms + 30000);
  const sorted = intervals.sort((a, b) => a - b);
  return { p50: percentile(sorted, 50), p99: percentile(sorted, 99), n: sorted.length };
}

// Where the keys' time went, from the stamps above: p50 and p99 of each
// step, over the keys that have all stamps; `inFirstFrame` counts the keys
// whose rows changed within the first frame after their output arrived.
function keyPhases(keys) {
  const whole = keys.filter((k) => k.sent !== undefined && k.arrived !== undefined && k.frame !== undefined);
  const step = (pick) => {
    const times = whole.map(pick).sort((a, b) => a - b);
    return times.length === 0 ? null : { p50: percentile(times, 50), p99: percentile(times, 99) };
  };
  return {
    n: whole.length,
    inFirstFrame: whole.filter((k) => k.changed >= k.frame && k.changed <= k.frameCalled + 5).length,
    steps: {
      "keydown to request sent": step((k) => k.sent - k.down),
      "request to output in the page": step((k) => k.arrived - k.sent),
      "output to its frame": step((k) => k.frame - k.arrived),
      "frame to rows changed": step((k) => k.changed - k.frame),
    },
  };
}

// Ctrl+U, which clears the shell's line: Control held while U goes down and
// up (typed as two keys, Control would be up again before the U).
async function clearLine(app) {
  const keys = [
    { type: "keyDown", value: "\uE009" },
    { type: "keyDown", value: "u" },
    { type: "keyUp", value: "u" },
    { type: "keyUp", value: "\uE009" },
  ];
  await app.session.call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: keys }] });
  await app.session.call("DELETE", "/actions");
}

// The keystrokes in the first pane, with the processor time each process
// spent meanwhile.
async function timedKeystrokes(app, count, processes) {
  const before = processes.map(({ pid, mainThread }) => cpuSeconds(pid, mainThread));
  const started = performance.now();
  const keys = await keystrokes(app, count);
  const seconds = (performance.now() - started) / 1000;
  return { ...keys, cpu: cpuUsed(processes, before).map((used) => `${used} in ${seconds.toFixed(1)} s`) };
}

// The same keystrokes in the first pane while a second terminal prints
// `yes` all the while, in another tab (`anotherTab`) or in the pane beside
// it in a split, in sight (`besideIt`); closing that tab or pane then ends
// its terminal.
const kYesLine = "yes 'the quick brown fox jumps over the lazy dog 0123456789'";
async function keystrokesBesideYes(app, count, processes, { open, what, showFirst, close }) {
  await app.click(open);
  await app.waitFor(`a second ${what}`, "return document.querySelectorAll('.vz-terminal').length === 2 || null;");
  await waitForPhase(app, 1, "running");
  await runLine(app, kYesLine);
  await showFirst(app);
  const keys = await timedKeystrokes(app, count, processes);
  await close(app);
  await app.waitFor(`the second ${what} closed`, "return document.querySelectorAll('.vz-terminal').length === 1 || null;");
  // The keys of the parts after this go to the first pane, which the closed
  // one's button left without the keyboard's focus.
  await focusPane(app, 0);
  return keys;
}

const anotherTab = {
  open: ".vz-tab-new",
  what: "tab",
  showFirst: (app) => showTab(app, 0),
  close: (app) => app.click(".vz-tab:nth-of-type(2) .vz-tab-close"),
};
const besideIt = {
  open: '[data-action="splitRight"]',
  what: "pane",
  showFirst: (app) => focusPane(app, 0),
  close: async (app) => {
    await focusPane(app, 1);
    await app.click('[data-action="closePane"]');
  },
};

async function focusPane(app, index) {
  const { session } = (await panes(app))[index];
  await app.click(`.vz-terminal[data-session-id="${session}"] .xterm-screen`);
  await app.waitFor(
    `pane ${index + 1} focused`,
    `return document.querySelectorAll('.vz-terminal')[${index}].dataset.focused !== undefined || null;`,
  );
}

async function showTab(app, index) {
  await app.click(`.vz-tab:nth-of-type(${index + 1}) button[role="tab"]`);
  await app.waitFor(
    `tab ${index + 1} shown`,
    `return document.querySelectorAll('.vz-terminal')[${index}].dataset.focused !== undefined || null;`,
  );
}

// Processor seconds a process (or only its main thread) has used so far
// (user and system).
function cpuSeconds(pid, mainThread = false) {
  try {
    const path = mainThread ? `/proc/${pid}/task/${pid}/stat` : `/proc/${pid}/stat`;
    const fields = readFileSync(path, "utf8").replace(/^.*\) /, "").split(" ");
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
  const before = processes.map(({ pid, mainThread }) => cpuSeconds(pid, mainThread));
  await type(app, kEnter);
  const ms = await app.waitFor("the end of the cat", "return window.__vzCat;", 600000);
  const frames = await app.session.execute("return window.__vzFrames;");
  const cpu = cpuUsed(processes, before);
  return { seconds: ms / 1000, mbPerSecond: bytes / 1e6 / (ms / 1000), fps: frames / (ms / 1000), cpu };
}

// Each process's processor seconds since `before` was read.
function cpuUsed(processes, before) {
  return processes
    .map(({ name, pid, mainThread }, i) => ({ name, used: cpuSeconds(pid, mainThread) - before[i] }))
    .filter(({ used }) => Number.isFinite(used))
    .map(({ name, used }) => `${name} ${used.toFixed(1)} s`);
}

// The same `cat` read from the page without a screen: a terminal of its own,
// started and read through the commands with `inFlight` reads out at a
// time, the answers decoded as the pane decodes them. The rate of the
// command path through the bridge, to set beside the pane's.
async function readPathRate(app, bytes, inFlight, processes) {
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
       let last = started;
       let got = 0;
       let answers = 0;
       let crossed = 0;
       let newest = -1;
       // Until the whole file came, or an idle answer after output: a
       // host-held terminal whose reader falls far behind is resynced, and
       // what it skipped never comes.
       const reader = async () => {
         while (got < total) {
           // Raw bytes beside the reply where the shell hands them over so.
           const { reply: answer, bytes } = shell.invokeBytes
             ? await shell.invokeBytes("read_terminal_output", { request }, "bytesBase64")
             : { reply: await shell.invoke("read_terminal_output", { request }), bytes: null };
           if (answer.kind === "exited") break;
           if (answer.kind !== "output") {
             if (got > 0) break;
             continue;
           }
           if (answer.sequence < newest) crossed++;
           newest = Math.max(newest, answer.sequence);
           got += (bytes ?? Uint8Array.fromBase64(answer.bytesBase64)).length;
           answers++;
           last = performance.now();
         }
       };
       await Promise.all(Array.from({ length: inFlight }, reader));
       const ms = last - started;
       await shell.invoke("terminate_terminal", { request });
       window.__vzReads = { ms, got, answers, crossed };
     })().catch((error) => { window.__vzReads = { error: String(error?.message ?? error?.code ?? error) }; });
     return true;`,
    [inFlight, kWorkspaceId, bytes],
  );
  const before = processes.map(({ pid, mainThread }) => cpuSeconds(pid, mainThread));
  const reads = await app.waitFor("the read path's cat", "return window.__vzReads;", 600000);
  if (reads.error) throw new Error(`the read path failed: ${reads.error}`);
  return { ...reads, mbPerSecond: reads.got / 1e6 / (reads.ms / 1000), cpu: cpuUsed(processes, before) };
}

// xterm.js alone in the same web view: a terminal of the pane's options and
// grid (drawing more rows and columns costs more), laid over the pane, given
// the bytes `cat` puts on the pty (the file's lines with CR LF) in 64 KiB
// writes, at most 16 of them waiting, timed to the frame after the last
// write is parsed. The floor the pane's rate is set against.
const kXtermScript = readFileSync(new URL("../../web/app/node_modules/@xterm/xterm/lib/xterm.js", import.meta.url), "utf8");

async function xtermFloorRate(app, bytes, grid, processes) {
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
    `const [total, columns, rows] = arguments;
     window.__vzFloor = null;
     window.__vzFrames = 0;
     const pane = document.querySelector('.vz-terminal');
     const box = pane.getBoundingClientRect();
     const host = document.createElement('div');
     host.style.cssText = 'position:fixed;z-index:1000;background:#000;left:' + box.left + 'px;top:' + box.top + 'px;width:' + box.width + 'px;height:' + box.height + 'px';
     document.body.append(host);
     const terminal = new window.__vzXterm({
       scrollback: 10000, cols: columns, rows, cursorBlink: false,
       fontFamily: '"DejaVu Sans Mono", "Ubuntu Mono", "Noto Sans Mono", monospace', fontSize: 13,
     });
     terminal.open(host);
     const count = () => { if (window.__vzFloor === null) { window.__vzFrames++; requestAnimationFrame(count); } };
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
     requestAnimationFrame(count);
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
    [bytes, grid.columns, grid.rows],
  );
  const before = processes.map(({ pid, mainThread }) => cpuSeconds(pid, mainThread));
  const floor = await app.waitFor("xterm.js alone", "return window.__vzFloor;", 600000);
  const frames = await app.session.execute("return window.__vzFrames;");
  const seconds = floor.ms / 1000;
  return { seconds, mbPerSecond: floor.bytes / 1e6 / seconds, fps: frames / seconds, cpu: cpuUsed(processes, before) };
}

// The web processes the program started, with their resident and
// proportional set sizes and anonymous memory in MiB, and their threads.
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
      const threads = readdirSync(`/proc/${entry}/task`).length;
      found.push({ pid: Number(entry), rssMiB: kb("Rss") / 1024, pssMiB: kb("Pss") / 1024, anonMiB: kb("Anonymous") / 1024, threads });
    } catch {
      // The process ended meanwhile.
    }
  }
  return found;
}

// Where a web process's resident memory lies, in MiB, from its smaps:
// each mapping by what backs it (library code and data, the heap that
// brk grows, the JavaScript heap's and malloc's large anonymous regions of
// 1 MiB and more, the smaller anonymous ones, each by its access rights, so
// that code the JavaScript engine compiled shows apart; shared memory), as
// resident and as anonymous memory; with --smaps the memory part prints it
// for the program's web process and the bare one side by side.
function smapsGroups(pid) {
  const groups = new Map();
  let group = null;
  let text = "";
  try {
    text = readFileSync(`/proc/${pid}/smaps`, "utf8");
  } catch {
    return groups;
  }
  for (const line of text.split("\n")) {
    const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$/);
    if (head) {
      const size = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1048576;
      const name = head[4];
      group = /\.so/.test(name)
        ? `library ${name.replace(/^.*\//, "").replace(/\.so.*$/, "")}`
        : name === "[heap]"
          ? "heap (brk)"
          : name === ""
            ? `anonymous ${head[3]}, ${size >= 1 ? "regions of 1 MiB and more" : "smaller regions"}`
            : /^\/(dev|memfd|SYSV)|^\/dev\/shm/.test(name) || name.startsWith("/memfd")
              ? `shared ${name.replace(/ \(deleted\)$/, "")}`
              : name.startsWith("[") ? name : "other files";
      if (!groups.has(group)) groups.set(group, { rss: 0, anon: 0 });
      continue;
    }
    const field = line.match(/^(Rss|Anonymous):\s+(\d+) kB/);
    if (field && group !== null) groups.get(group)[field[1] === "Rss" ? "rss" : "anon"] += Number(field[2]) / 1024;
  }
  return groups;
}

// Two processes' smaps groups side by side, largest difference first; the
// libraries each below 4 MiB of difference are summed as one line.
function smapsComparison(mine, bare) {
  const names = [...new Set([...mine.keys(), ...bare.keys()])];
  const zero = { rss: 0, anon: 0 };
  const rows = names.map((name) => ({ name, mine: mine.get(name) ?? zero, bare: bare.get(name) ?? zero }));
  const small = rows.filter((r) => r.name.startsWith("library ") && Math.abs(r.mine.rss - r.bare.rss) < 4);
  const shown = rows.filter((r) => !small.includes(r));
  const sum = (list, side, field) => list.reduce((n, r) => n + r[side][field], 0);
  shown.push({
    name: `the other ${small.length} libraries`,
    mine: { rss: sum(small, "mine", "rss"), anon: sum(small, "mine", "anon") },
    bare: { rss: sum(small, "bare", "rss"), anon: sum(small, "bare", "anon") },
  });
  shown.sort((a, b) => Math.abs(b.mine.rss - b.bare.rss) - Math.abs(a.mine.rss - a.bare.rss));
  const total = (side) => ({ rss: sum(rows, side, "rss"), anon: sum(rows, side, "anon") });
  const line = ({ name, mine: m, bare: b }) =>
    `  ${name}: RSS ${m.rss.toFixed(1)} against ${b.rss.toFixed(1)} (${(m.rss - b.rss).toFixed(1)}), ` +
    `anonymous ${m.anon.toFixed(1)} against ${b.anon.toFixed(1)}`;
  return [line({ name: "in all", mine: total("mine"), bare: total("bare") }), ...shown.filter((r) => Math.max(r.mine.rss, r.bare.rss) >= 0.5).map(line)].join("\n");
}

// A process's resident set size in MiB.
function rssMiB(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/^VmRSS:\s+(\d+) kB/m)[1]) / 1024;
  } catch {
    return NaN;
  }
}

async function eightTerminals(app, host) {
  const before = webProcesses(app.pid);
  const hostBefore = rssMiB(host);
  // With --smaps: the one terminal's web process at once (as `before`) and
  // after the pauses that the figures after it take, to tell memory that
  // settles from memory that stays.
  const groups = [];
  if (values.smaps) {
    for (const pause of [0, 3000, 7000]) {
      await new Promise((resolve) => setTimeout(resolve, pause));
      groups.push({ after: groups.length === 0 ? 0 : pause + (groups.at(-1)?.after ?? 0), web: webProcesses(app.pid), groups: smapsGroups(before[0].pid) });
    }
  }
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
  return { before, groups, after: webProcesses(app.pid), host: { before: hostBefore, after: rssMiB(host) } };
}

// The pane's grid, as its shell sees it ("rows columns"), and the pane's
// and the window's size in pixels.
async function paneGeometry(app) {
  const index = (await panes(app)).findIndex((pane) => pane.focused);
  await runLine(app, "clear; stty size");
  const pane = await waitForRow(app, index, "^\\d+ \\d+$", "the pane's size");
  const [rows, columns] = pane.rows.find((row) => /^\d+ \d+$/.test(row)).split(" ").map(Number);
  const pixels = await app.session.execute(
    `const box = document.querySelectorAll('.vz-terminal')[arguments[0]].getBoundingClientRect();
     return { width: box.width, height: box.height, windowWidth: window.innerWidth, windowHeight: window.innerHeight };`,
    [index],
  );
  return { rows, columns, ...pixels };
}

// The same eight terminals with nothing else: a bare WebKitGTK window on the
// program's display and bus, its page holding eight xterm.js terminals of
// the pane's grid and options, each shown in turn (the others hidden, as
// hidden tabs are) and given the bytes of `seq 1 5000`; the web process's
// memory read as the program's was, after the same pause.
const kXtermCss = readFileSync(new URL("../../web/app/node_modules/@xterm/xterm/css/xterm.css", import.meta.url), "utf8");
const kFitScript = readFileSync(new URL("../../web/app/node_modules/@xterm/addon-fit/lib/addon-fit.js", import.meta.url), "utf8");

function barePage(geometry) {
  const script = `
    const geometry = ${JSON.stringify(geometry)};
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    (async () => {
      let text = "";
      for (let i = 1; i <= 5000; i++) text += i + "\\r\\n";
      const bytes = new TextEncoder().encode(text);
      const boxes = [];
      const terminals = [];
      for (let i = 0; i < 8; i++) {
        for (const box of boxes) box.hidden = true;
        const box = document.createElement("div");
        box.className = "box";
        document.body.append(box);
        boxes.push(box);
        const terminal = new Terminal({
          scrollback: 10000, cols: geometry.columns, rows: geometry.rows, cursorBlink: false,
          fontFamily: '"DejaVu Sans Mono", "Ubuntu Mono", "Noto Sans Mono", monospace', fontSize: 13,
        });
        terminal.loadAddon(new FitAddon.FitAddon());
        terminal.open(box);
        terminals.push(terminal);
        await frame();
        if (i === 0) {
          // One empty terminal, as the program's page has before its
          // eight: the script reads the memory meanwhile.
          document.title = "one";
          await new Promise((resolve) => setTimeout(resolve, 6000));
        }
      }
      for (let i = 0; i < 8; i++) {
        boxes.forEach((box, j) => (box.hidden = j !== i));
        await new Promise((resolve) => terminals[i].write(bytes, resolve));
        await frame();
      }
      document.title = "done " + terminals[7].rows + " " + terminals[7].cols;
    })().catch((error) => { document.title = "failed " + error; });`;
  return `<!doctype html>
<html><head><meta charset="utf-8"><style>${kXtermCss}
body { margin: 0; background: #000; }
.box { position: absolute; left: 0; top: 0; width: ${geometry.width}px; height: ${geometry.height}px; }
</style></head><body>
<script>${kXtermScript}</script>
<script>${kFitScript}</script>
<script>${script}</script>
</body></html>`;
}

async function bareTerminals(desktop, geometry) {
  const folder = mkdtempSync(join(tmpdir(), "vz-bare-webview-"));
  try {
    writeFileSync(join(folder, "page.html"), barePage(geometry));
    const home = join(folder, "home");
    mkdirSync(home);
    const env = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CACHE_HOME: join(home, "cache"),
      DISPLAY: desktop.display.name,
      DBUS_SESSION_BUS_ADDRESS: desktop.bus,
      MESA_SHADER_CACHE_DISABLE: "true",
    };
    const window = [Math.round(geometry.windowWidth), Math.round(geometry.windowHeight)].map(String);
    const program = builtProgram(kBareWebview, "vz-e2e-bare-webview");
    const bare = new Child(program, [`file://${folder}/page.html`, ...window], { env, stdio: ["pipe", "pipe", "pipe"] });
    const pause = () => new Promise((resolve) => setTimeout(resolve, 3000)); // the same pause as the program's
    try {
      await until("the bare page's first terminal", () => /^(one|failed .*)$/m.test(bare.output) || undefined, 120000);
      await pause();
      const one = webProcesses(bare.process.pid);
      const oneGroups = one.length > 0 ? smapsGroups(one[0].pid) : new Map();
      const title = await until("the bare page's terminals", () => bare.output.match(/^(done|failed) .*$/m)?.[0], 120000);
      if (title.startsWith("failed")) throw new Error(`the bare page ${title}`);
      await pause();
      return { grid: title.replace(/^done /, ""), one, oneGroups, processes: webProcesses(bare.process.pid) };
    } finally {
      await bare.stop();
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

const desktop = await Desktop.start("measure_terminals");
try {
  const first = await desktop.launch();
  await first.ready();
  if (values.host) {
    await first.click(".vz-rail-end .vz-rail-item"); // Settings
    const keep = '.vz-terminal-host input[type="checkbox"]';
    await first.click(keep);
    await first.waitFor("the switch on", `return document.querySelector('${keep}')?.checked || null;`);
    await first.waitFor(
      "the switch saved",
      "return document.querySelector('.vz-terminal-host')?.getAttribute('aria-busy') === 'false' || null;",
    );
  }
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
    const host = hostPid(desktop);
    if (values.host && host === null) throw new Error("the terminal host did not start");
    console.log(values.host ? `terminals held by the terminal host (pid ${host})` : "terminals inside the program");
    const rounds = Number(values.rounds);
    const parts = new Set(values.parts.split(","));
    const showKeys = (what, { frame, changed, n, cpu, phases, frames }, withPhases = false) => {
      console.log(
        `keystroke to echo${what} (${load()}): rows changed p50 ${changed.p50.toFixed(1)} ms, p99 ${changed.p99.toFixed(1)} ms; ` +
          `next frame p50 ${frame.p50.toFixed(1)} ms, p99 ${frame.p99.toFixed(1)} ms; over ${n} keys` +
          (cpu ? `; processor time ${cpu.join(", ")}` : "") +
          `; the page's frames before the keys came every ${frames.p50.toFixed(1)} ms (p50), ${frames.p99.toFixed(1)} ms (p99)`,
      );
      if (!withPhases || phases.n === 0) return;
      const steps = Object.entries(phases.steps)
        .filter(([, step]) => step !== null)
        .map(([name, { p50, p99 }]) => `${name} p50 ${p50.toFixed(1)} ms, p99 ${p99.toFixed(1)} ms`);
      console.log(
        `  where the keys' time went (${phases.n} keys, ${phases.inFirstFrame} of them drawn in the first frame after ` +
          `their output arrived): ${steps.join("; ")}`,
      );
    };
    for (let round = 1; round <= rounds && parts.has("keys"); round++) showKeys("", await keystrokes(app, Number(values.keys)), true);
    const processes = [
      { name: "desktop", pid: app.pid },
      // The page's scripts run on the web process's main thread; its
      // other threads draw and compile.
      ...webProcesses(app.pid).flatMap(({ pid }) => [
        { name: "web", pid },
        { name: "of which its main thread", pid, mainThread: true },
      ]),
      ...(host === null ? [] : [{ name: "terminal host", pid: host }]),
    ];
    if (parts.has("flood")) {
      // The program's main thread too: it carries every call of the page.
      const watched = [processes[0], { name: "of which its main thread", pid: app.pid, mainThread: true }, ...processes.slice(1)];
      showKeys(" while another tab prints yes", await keystrokesBesideYes(app, Number(values.keys), watched, anotherTab));
    }
    if (parts.has("beside")) {
      const watched = [processes[0], { name: "of which its main thread", pid: app.pid, mainThread: true }, ...processes.slice(1)];
      showKeys(" while the pane beside it prints yes", await keystrokesBesideYes(app, Number(values.keys), watched, besideIt));
    }
    // Each round takes the pane's cat and then xterm.js alone at the pane's
    // grid, so that the two figures of a round were taken under the same
    // load; xterm.js at 80 × 24 comes once after, beside earlier figures.
    const grid = parts.has("floor") ? await paneGeometry(app) : null;
    const showFloor = (floor, size) =>
      console.log(
        `xterm.js alone on the same bytes, ${size.columns} × ${size.rows} (${load()}): ${floor.seconds.toFixed(2)} s, ` +
          `${floor.mbPerSecond.toFixed(1)} MB/s; ${floor.fps.toFixed(0)} frames/s; processor time ${floor.cpu.join(", ")}`,
      );
    for (let round = 1; round <= rounds; round++) {
      if (parts.has("cat")) {
        const cat = await catRate(app, bytes, processes, round);
        console.log(
          `cat of ${bytes} bytes (${load()}): ${cat.seconds.toFixed(2)} s, ${cat.mbPerSecond.toFixed(1)} MB/s; ` +
            `${cat.fps.toFixed(0)} frames/s; processor time ${cat.cpu.join(", ")}`,
        );
      }
      if (parts.has("floor")) showFloor(await xtermFloorRate(app, bytes, grid, processes), grid);
    }
    if (parts.has("floor")) {
      const small = { columns: 80, rows: 24 };
      showFloor(await xtermFloorRate(app, bytes, small, processes), small);
    }
    for (let round = 1; round <= rounds && parts.has("reads"); round++) {
      for (const inFlight of [1, 2, 4]) {
        const reads = await readPathRate(app, bytes, inFlight, processes);
        console.log(
          `the same cat through the read command without a screen, ${inFlight} read(s) out (${load()}): ` +
            `${reads.mbPerSecond.toFixed(1)} MB/s, ${reads.answers} answers, ${(reads.ms / reads.answers).toFixed(1)} ms each, ` +
            `${reads.crossed} crossed; processor time ${reads.cpu.join(", ")}` +
            (reads.got < bytes ? `; ${reads.got} of the ${bytes} bytes came (the rest skipped by a resync)` : ""),
        );
      }
    }
    // Anonymous memory is the process's own (scripts, pages, drawing); the
    // rest of RSS is mostly the libraries' code, the same for both windows.
    const show = (list) =>
      list
        .map((p) => `pid ${p.pid}: RSS ${p.rssMiB.toFixed(0)} MiB (anonymous ${p.anonMiB.toFixed(0)}), PSS ${p.pssMiB.toFixed(0)} MiB, ${p.threads} threads`)
        .join("; ");
    let memory = null;
    if (parts.has("memory")) {
      memory = await eightTerminals(app, host);
      console.log(`web process before, one terminal: ${show(memory.before)}`);
      console.log(`web process with 8 terminals × 5,000 rows (${load()}): ${show(memory.after)}`);
      if (host !== null) {
        const { before, after } = memory.host;
        console.log(
          `terminal host: RSS ${before.toFixed(1)} MiB with one session, ${after.toFixed(1)} MiB with 8, ` +
            `${((after - before) / 7).toFixed(2)} MiB a session more`,
        );
      }
    }
    if (parts.has("bare")) {
      const geometry = await paneGeometry(app);
      const bare = await bareTerminals(desktop, geometry);
      console.log(
        `bare WebKitGTK window, 8 xterm.js terminals × 5,000 rows of ${bare.grid} (the pane's: ${geometry.rows} ${geometry.columns}) ` +
          `(${load()}): ${show(bare.processes)}; with one empty terminal ${show(bare.one)}`,
      );
      for (const { after, web, groups } of memory?.groups ?? []) {
        console.log(
          `web process with one terminal, ${after / 1000} s after the first reading: ${show(web)}; ` +
            `by mapping (MiB, the program's against the bare window's with one empty terminal):\n` +
            smapsComparison(groups, bare.oneGroups),
        );
      }
    }
  } finally {
    await app.quit();
  }
} finally {
  // A terminal host outlives the program that started it.
  const host = hostPid(desktop);
  if (host !== null && isRunning(host)) process.kill(host, "SIGKILL");
  await desktop.stop();
}
