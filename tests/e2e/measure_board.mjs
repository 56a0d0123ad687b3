// Measures the ticket board's first paint in the real window: with --tasks
// tasks on the board (one made through `ticket_call`, the others copies of
// it written into the board's file while the program is stopped), the click on the rail's Tickets item to the first painted
// frame of the board, and the page's own measure "vz.board.first-paint"
// from the board's answer to that frame (the script time of reading and
// drawing it; a long column holds only the cards in view). Not a test: run
// it by hand and read the figures.
//
//   VZ_DESKTOP_PROGRAM=build/dev/app/velmora-zenth-desktop VZ_WEBDRIVER=/usr/bin/WebKitWebDriver \
//     xvfb-run -a dbus-run-session -- node tests/e2e/measure_board.mjs [--tasks N]

import { randomUUID } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";

import { Desktop } from "./support/desktop.mjs";

const { values } = parseArgs({ options: { tasks: { type: "string", default: "2000" } } });
const count = Number(values.tasks);
const kStatuses = ["Backlog", "Todo", "In Progress", "In Review", "Done", "Canceled"];

// Members in byte order of their names, as the store writes them.
function sorted(value) {
  if (Array.isArray(value)) return value.map(sorted);
  if (value === null || typeof value !== "object") return value;
  return Object.fromEntries(Object.keys(value).sort().map((key) => [key, sorted(value[key])]));
}

// The board of the folder with `count` tasks, written while the program is
// stopped: the first is the one made from the page, the others copies of it.
function storeTasks(folder) {
  const file = join(folder, "workspace.json");
  const board = JSON.parse(readFileSync(file, "utf8"));
  const [first] = board.issues;
  board.issues = Array.from({ length: count }, (_, i) => ({
    ...first, id: `ZTH-${i + 1}`, uuid: randomUUID(), title: `Measured task ${i + 1}`, description: `About task ${i + 1}.`,
    state: kStatuses[i % kStatuses.length],
  }));
  board.history = [];
  board.nextNumber = count + 1;
  board.revision += 1;
  writeFileSync(file, JSON.stringify(sorted(board)), { mode: 0o600 });
}

const desktop = await Desktop.start("measure_board");
try {
  const first = await desktop.launch();
  await first.ready();
  const made = await first.invoke("ticket_call", { request: { tool: "save_issue", arguments: { idempotencyKey: "measure", title: "Measured task" } } });
  if (!made.ok) throw new Error(JSON.stringify(made));
  await first.quit();
  storeTasks(join(desktop.dataFolder, "Tickets"));
  const app = await desktop.launch();
  await app.ready();
  const clicked = await app.session.execute(
    `const button = [...document.querySelectorAll(".vz-rail-item")].find((b) => b.textContent.trim() === "Tickets");
     const t0 = performance.now();
     button.click();
     return new Promise((resolve) => {
       const frame = () => {
         const [measure] = performance.getEntriesByName("vz.board.first-paint");
         if (measure) resolve({ click: performance.now() - t0, paint: measure.duration });
         else requestAnimationFrame(frame);
       };
       requestAnimationFrame(frame);
     });`,
  );
  console.log(`click to the painted board: ${clicked.click.toFixed(1)} ms; board answer to its painted frame: ${clicked.paint.toFixed(1)} ms`);
  await app.quit();
} finally {
  await desktop.stop();
}
