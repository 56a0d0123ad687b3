// Measures the ticket board's first paint in the real window: with --tasks
// tasks on the board (one made through `ticket_call`, the others copies of
// it written into the board's file while the program is stopped), in each
// of --runs fresh windows once they draw at a steady pace and --settle ms
// more have passed, the click on
// the rail's Tickets item to the
// first painted frame of the board, the click to the board's answer (the
// screen's code loaded and the board read by the core), and the page's own
// measures: "vz.board.first-paint" from the board's answer to that frame
// (the script time of reading and drawing it; a long column holds only the
// cards in view) and its parts (the answer's check, the wait for the
// render, the grouping into columns, the columns' render, the wait for the
// frame). Then, in the same window, a second visit: another rail item,
// and Tickets again, the click to the first frame that shows the board's
// cards ("again": the board as the program read it once already). Prints
// each run and the median and worst of each figure. With --changed MS,
// before the click another program changes a task in the board's file (as
// a tickets tool does while the program runs), and the click comes MS
// later. Not a test: run it by hand and read the figures.
//
//   VZ_DESKTOP_PROGRAM=build/dev/app/velmora-zenth-desktop VZ_WEBDRIVER=/usr/bin/WebKitWebDriver \
//     xvfb-run -a dbus-run-session -- node tests/e2e/measure_board.mjs [--tasks N] [--runs N] [--cold-shaders] \
//     [--settle MS] [--changed MS]
//
// Under Xvfb the web view composites through Mesa's software GL driver,
// which compiles the shaders of a newly drawn kind of content on first use.
// The program's starts here keep them in the private home's cache, as a
// user's machine keeps its driver's, and the window that makes the task
// opens the board once, as a user has before; --cold-shaders compiles them
// afresh on every start, as the window tests do, which holds a first
// visit's frame back by a few hundred milliseconds more.

import { randomUUID } from "node:crypto";
import { readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";

import { Desktop } from "./support/desktop.mjs";

const { values } = parseArgs({
  options: {
    tasks: { type: "string", default: "2000" },
    runs: { type: "string", default: "7" },
    "cold-shaders": { type: "boolean", default: false },
    settle: { type: "string", default: "5000" },
    changed: { type: "string" },
  },
});
const count = Number(values.tasks);
const kFigures = ["click", "again", "answer", "after", "vz.board.first-paint", "vz.board.check", "vz.board.wait", "vz.board.group", "vz.board.render", "vz.board.frame"];
const kStatuses = ["Backlog", "Todo", "In Progress", "In Review", "Done", "Canceled"];

// Members in byte order of their names, as the store writes them.
function sorted(value) {
  if (Array.isArray(value)) return value.map(sorted);
  if (value === null || typeof value !== "object") return value;
  return Object.fromEntries(Object.keys(value).sort().map((key) => [key, sorted(value[key])]));
}

// The board of the folder with `count` tasks and their history, written
// while the program is stopped: the first task is the one made from the
// page, the others copies of it.
function storeTasks(folder) {
  const file = join(folder, "workspace.json");
  const board = JSON.parse(readFileSync(file, "utf8"));
  const [first] = board.issues;
  board.issues = Array.from({ length: count }, (_, i) => ({
    ...first, id: `ZTH-${i + 1}`, uuid: randomUUID(), title: `Measured task ${i + 1}`, description: `About task ${i + 1}.`,
    state: kStatuses[i % kStatuses.length],
  }));
  // Each task with the entry its creation wrote.
  board.history = board.issues.map((task) => ({
    action: "created", actor: "You", collection: "issues", createdAt: task.createdAt, id: randomUUID(), issueId: task.id, recordId: task.id,
    changes: Object.fromEntries(["id", "state", "title", "uuid"].map((member) => [member, { after: task[member], before: null }])),
  }));
  board.nextNumber = count + 1;
  board.revision += 1;
  writeFileSync(file, JSON.stringify(sorted(board)), { mode: 0o600 });
}

// Another program's change to the board while the program runs, as a
// tickets tool makes one: one task's title, the file put in place whole.
function changeATask(folder, run) {
  const file = join(folder, "workspace.json");
  const board = JSON.parse(readFileSync(file, "utf8"));
  board.issues[0].title = `Measured task, changed in run ${run}`;
  board.revision += 1;
  writeFileSync(`${file}.measure`, JSON.stringify(sorted(board)), { mode: 0o600 });
  renameSync(`${file}.measure`, file);
}

// Waits until the window draws five frames in a row at its own pace (or
// ten seconds pass): its first frames after start-up come late, whatever
// the board does.
function settled(app) {
  return app.session.execute(
    `return new Promise((resolve) => {
       const start = performance.now();
       let last = start;
       let steady = 0;
       const frame = (now) => {
         steady = now - last < 40 ? steady + 1 : 0;
         last = now;
         if (steady >= 5 || now - start > 10000) resolve(now - start);
         else requestAnimationFrame(frame);
       };
       requestAnimationFrame(frame);
     });`,
  );
}

// One fresh window, once it is steady and --settle milliseconds more have
// passed: the window readies some screens' code, and the core reads the
// board, in its first seconds, so a first visit is measured once that is
// done, as the Routines measure does (--settle 0 clicks at once). The
// click on Tickets to the painted board, and the page's measures.
async function measureOnce() {
  const app = await desktop.launch();
  await app.ready();
  await settled(app);
  await new Promise((resolve) => setTimeout(resolve, Number(values.settle)));
  if (values.changed !== undefined) {
    changeATask(join(desktop.dataFolder, "Tickets"), app.run);
    await new Promise((resolve) => setTimeout(resolve, Number(values.changed)));
  }
  const taken = await app.session.execute(
    `const button = [...document.querySelectorAll(".vz-rail-item")].find((b) => b.textContent.trim() === "Tickets");
     const t0 = performance.now();
     button.click();
     return new Promise((resolve) => {
       const frame = () => {
         if (performance.getEntriesByName("vz.board.first-paint").length === 0) return requestAnimationFrame(frame);
         const [answered] = performance.getEntriesByName("vz.board.answered");
         const [painted] = performance.getEntriesByName("vz.board.painted");
         const figures = { click: performance.now() - t0, answer: answered.startTime - t0, after: performance.now() - painted.startTime };
         for (const entry of performance.getEntriesByType("measure")) {
           if (entry.name.startsWith("vz.board.")) figures[entry.name] = entry.duration;
         }
         resolve(figures);
       };
       requestAnimationFrame(frame);
     });`,
  );
  taken.again = await secondVisit(app);
  console.log(kFigures.map((figure) => `${figure} ${taken[figure]?.toFixed(1) ?? "-"}`).join("; "));
  await app.quit();
  return taken;
}

// Leaves the board for another rail item and comes back: the click on
// Tickets to the first frame with the board's cards.
async function secondVisit(app) {
  return app.session.execute(
    `const items = [...document.querySelectorAll(".vz-rail-item")];
     const tickets = items.find((b) => b.textContent.trim() === "Tickets");
     items.find((b) => b !== tickets).click();
     return new Promise((resolve) => {
       const away = () => {
         if (document.querySelector(".vz-board-page")) return requestAnimationFrame(away);
         const t0 = performance.now();
         tickets.click();
         const frame = () => {
           if (!document.querySelector(".vz-board-page .vz-board-card")) return requestAnimationFrame(frame);
           requestAnimationFrame(() => resolve(performance.now() - t0));
         };
         requestAnimationFrame(frame);
       };
       requestAnimationFrame(away);
     });`,
  );
}

const desktop = await Desktop.start("measure_board", { shaderCache: !values["cold-shaders"] });
try {
  const first = await desktop.launch();
  await first.ready();
  const made = await first.invoke("ticket_call", { request: { tool: "save_issue", arguments: { idempotencyKey: "measure", title: "Measured task" } } });
  if (!made.ok) throw new Error(JSON.stringify(made));
  await secondVisit(first);
  await first.quit();
  storeTasks(join(desktop.dataFolder, "Tickets"));
  const runs = [];
  for (let run = 0; run < Number(values.runs); ++run) runs.push(await measureOnce());
  for (const figure of kFigures) {
    const taken = runs.map((one) => one[figure]).filter((value) => value !== undefined).sort((a, b) => a - b);
    console.log(`${figure}: median ${taken[Math.floor(taken.length / 2)].toFixed(1)} ms, worst ${taken.at(-1).toFixed(1)} ms`);
  }
} finally {
  await desktop.stop();
}
