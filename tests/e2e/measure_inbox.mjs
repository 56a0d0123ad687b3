// Measures how soon the bell's inbox of 100 records shows in the real
// window: the stored inbox holds 100 records before the program starts, and
// the page notes the time from the bell's click to the first frame after
// the inbox holds all 100 (so painted). Not a test: run it by hand and read
// the figures.
//
//   node tests/e2e/measure_inbox.mjs [--program PATH] [--rounds N]

import { parseArgs } from "node:util";

import { Desktop } from "./support/desktop.mjs";
import { summary } from "./support/figures.mjs";
import { sql } from "./support/workspace.mjs";

const { values: options } = parseArgs({
  options: {
    program: { type: "string" },
    rounds: { type: "string", default: "20" },
  },
});
if (options.program) process.env.VZ_DESKTOP_PROGRAM = options.program;
const rounds = Number(options.rounds);

// The stored inbox: 100 finished runs of terminals, the newest a second old.
function storeInbox(desktop) {
  const id = (n) => `00000000-0000-4000-8000-${n.toString().padStart(12, "0")}`;
  const now = Date.now();
  const records = Array.from({ length: 100 }, (_, n) => ({
    id: id(1000 + n),
    runID: id(2000 + n),
    isRead: n % 3 === 0,
    target: { source: "codeTerminal", id: id(3000 + n) },
    outcome: "completed",
    createdAtUnixMs: now - (n + 1) * 1000,
  }));
  const text = JSON.stringify({ schemaVersion: 3, records }).replaceAll("'", "''");
  sql(desktop, `INSERT OR REPLACE INTO documents VALUES ('notification-archive', 3, '${text}', 1);`);
}

// Clicks the bell and answers the time until the page holds the inbox of
// 100 records (the render, before any frame) and until the frame after it
// (which waits for the display's next frame too).
const kOpen = `
  return new Promise((done) => {
    const bell = document.querySelector(".vz-bell > button");
    const shown = () => document.querySelectorAll(".vz-inbox [data-record-id]").length === 100;
    const started = performance.now();
    bell.click();
    let rendered = null;
    const look = () => {
      if (rendered === null && shown()) {
        rendered = performance.now() - started;
        requestAnimationFrame(() => done([rendered, performance.now() - started]));
      } else if (rendered === null) {
        setTimeout(look, 0);
      }
    };
    queueMicrotask(look);
  });`;

const desktop = await Desktop.start("measure_inbox");
try {
  const first = await desktop.launch();
  await first.ready();
  await first.quit();
  storeInbox(desktop);
  const app = await desktop.launch();
  await app.ready();
  await app.waitFor("the bell's count", 'return document.querySelector(".vz-bell .vz-bell-count") || null;', 60000);
  const rendered = [];
  const painted = [];
  for (let round = 0; round < rounds; ++round) {
    const [render, paint] = await app.session.execute(kOpen);
    rendered.push(render);
    painted.push(paint);
    await app.click(".vz-bell > button");
    await app.waitFor("the inbox closed", 'return document.querySelector(".vz-inbox") === null || null;');
  }
  summary("bell click to the rendered inbox of 100 records", rendered, { min: true });
  summary("bell click to the frame after it", painted, { min: true });
  await app.quit();
} finally {
  await desktop.stop();
}
