// Measures the Routines screen in the real window: with --routines routines
// stored (20 for each Agent, the most one may have), the click on the rail's
// Routines item to the first painted frame of the screen with the whole
// list in it (a long list holds only the rows in view), on a first and a
// second visit of each of --runs program starts, with where the screen's
// own marks fell (its request sent, the answer back, the answer checked,
// the list painted), and the p50 over the starts; and the Agents home's agent programs list to its first
// painted frame while a probe runs (a fresh probe is asked for just before
// the visit). Not a test: run it by hand and read the figures.
//
// Every editing command answers with the whole collection, so storing 4,096
// routines one `create_routine` at a time takes the better part of an hour.
// The first Agent's routines are made through the commands; the other
// Agents are made through `create_agent` and given copies of those rows,
// written into the main database while the program is stopped, each with
// its own routine id and Agent id in its columns and its payload (the stored
// envelope names both). The program then starts again on them. With
// --through-commands every routine is made through `create_routine`, and
// the time of the last create is printed.
//
//   VZ_DESKTOP_PROGRAM=build/dev/app/velmora-zenth-desktop \
//     xvfb-run -a dbus-run-session -- node tests/e2e/measure_routines.mjs [--routines N] [--runs N] [--through-commands]
//
// The program's own figure is that of an optimized build: configure one
// that WebDriver may drive (cmake --preset release -DVZ_MEASURE_AUTOMATION=ON,
// then build the target velmora-zenth-desktop) and name
// build/release/app/velmora-zenth-desktop instead; never ship that build.
//
// Under Xvfb the web view composites through Mesa's software GL driver,
// whose shaders for a newly drawn kind of content are compiled on first use
// (off the page's thread: the page stays free while frames wait). The
// program's starts here keep those shaders in the private home's cache, as
// a user's machine keeps its driver's; --cold-shaders compiles them afresh
// on every start, as the window tests do, which delays a first visit's
// finished frame by about 300 ms. Frames longer than 50 ms after the click
// are listed (at+length, in ms from the click).

import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { join } from "node:path";
import { parseArgs } from "node:util";

import { installAgentClaude } from "./support/agents.mjs";
import { Desktop } from "./support/desktop.mjs";

const { values } = parseArgs({
  options: {
    routines: { type: "string", default: "4096" },
    runs: { type: "string", default: "5" },
    "through-commands": { type: "boolean", default: false },
    "cold-shaders": { type: "boolean", default: false },
  },
});
const kPerAgent = 20;

// Stores one Agent and `count` routines of it through the commands, from
// the page.
function storeAgent(app, agent, count) {
  return app.session.execute(
    `const [agent, count] = arguments;
     const invoke = (command, request) => window.__VZ_SHELL__.invoke(command, { request });
     return (async () => {
       const created = await invoke("create_agent", { supportedSchemaVersion: 1, name: "Agent " + agent, engine: "claude-code",
         purpose: "Measured.", confirmedByBuilder: true });
       const listed = await invoke("list_routines", { supportedSchemaVersion: 1 });
       let revision = listed.agentRevisions.find((r) => r.agentId === created.id)?.revision ?? "";
       let last = 0;
       for (let i = 0; i < count; ++i) {
         const t0 = performance.now();
         const snapshot = await invoke("create_routine", { supportedSchemaVersion: 1, agentId: created.id, expectedRevision: revision,
           draft: { name: "Routine " + i, prompt: "Sum up.", cadence: { kind: "interval", seconds: 3600 * (i + 1) } } });
         last = performance.now() - t0;
         revision = snapshot.agentRevisions.find((r) => r.agentId === created.id).revision;
       }
       return { id: created.id, last };
     })();`,
    [agent, count],
  );
}

async function storeThroughCommands(app, count) {
  await app.session.call("POST", "/timeouts", { script: 120000 });
  let last = 0;
  for (let agent = 0, made = 0; made < count; ++agent, made += kPerAgent) {
    ({ last } = await storeAgent(app, agent, Math.min(kPerAgent, count - made)));
  }
  console.log(`the last create_routine answered in ${last.toFixed(1)} ms`);
}

const sql = (desktop, statements) =>
  execFileSync("sqlite3", [join(desktop.dataFolder, "velmora-zenth.sqlite3")], { input: statements, encoding: "utf8" });

// The first Agent and its routines through the commands; the other Agents
// through `create_agent`, their routines copied into the database once the
// program has quit. Answers the program started again.
async function storeCopies(desktop, app, count) {
  await app.session.call("POST", "/timeouts", { script: 120000 });
  const first = await storeAgent(app, 0, Math.min(kPerAgent, count));
  const agents = await app.session.execute(
    `const [agents] = arguments;
     const invoke = (command, request) => window.__VZ_SHELL__.invoke(command, { request });
     return (async () => {
       const ids = [];
       for (let agent = 1; agent <= agents; ++agent) {
         const created = await invoke("create_agent", { supportedSchemaVersion: 1, name: "Agent " + agent, engine: "claude-code",
           purpose: "Measured.", confirmedByBuilder: true });
         ids.push(created.id);
       }
       return ids;
     })();`,
    [Math.ceil(count / kPerAgent) - 1],
  );
  await app.quit();
  const template = sql(desktop, `SELECT id FROM agent_routines WHERE agent_id = '${first.id}' ORDER BY created_at_unix_ms, id;`)
    .split("\n")
    .filter(Boolean);
  const copies = [];
  agents.forEach((agent, a) => {
    const n = Math.min(kPerAgent, count - (a + 1) * kPerAgent);
    for (let i = 0; i < n; ++i) copies.push(`('${template[i]}', '${randomUUID()}', '${agent}')`);
  });
  if (copies.length > 0) {
    sql(
      desktop,
      `BEGIN IMMEDIATE;
       WITH copies(template, id, agent) AS (VALUES ${copies.join(", ")})
       INSERT INTO agent_routines (id, agent_id, schema_version, created_at_unix_ms, next_run_at_unix_ms, enabled, payload)
         SELECT c.id, c.agent, r.schema_version, r.created_at_unix_ms, r.next_run_at_unix_ms, r.enabled,
                CAST(replace(replace(CAST(r.payload AS TEXT), r.id, c.id), r.agent_id, c.agent) AS BLOB)
         FROM copies AS c JOIN agent_routines AS r ON r.id = c.template;
       COMMIT;`,
    );
  }
  const stored = Number(sql(desktop, "SELECT count(*) FROM agent_routines;").trim());
  if (stored !== count) throw new Error(`${stored} routines stored, not ${count}`);
  const again = await desktop.launch();
  await again.ready();
  return again;
}

// The click on a rail item to the frame after the page holds `count`
// elements matching `css` (the page's policy runs no script from text), and
// where the marks named in `marks` fell after the click.
function visit(app, label, css, count, marks = []) {
  return app.session.execute(
    `const [label, css, count, marks] = arguments;
     const button = [...document.querySelectorAll(".vz-rail-item")].find((b) => b.textContent.trim() === label);
     for (const mark of marks) performance.clearMarks(mark);
     const t0 = performance.now();
     button.click();
     const complete = () => document.querySelectorAll(css).length >= count;
     const after = () => Object.fromEntries(marks.map((m) => [m, performance.getEntriesByName(m).at(-1)?.startTime - t0]));
     let last = 0;
     const long = [];
     const note = (t) => {
       if (t - last > 50) long.push(Math.round(last) + "+" + Math.round(t - last));
       last = t;
     };
     return new Promise((resolve) => {
       const done = () => resolve({ ms: performance.now() - t0, marks: after(), long: long.join(" ") });
       const frame = () => {
         note(performance.now() - t0);
         requestAnimationFrame(complete() ? () => (note(performance.now() - t0), done()) : frame);
       };
       requestAnimationFrame(frame);
     });`,
    [label, css, count, marks],
  );
}

// Back on the Chat screen, the routines gone from the page.
function leave(app) {
  return app.session.execute(
    `const button = [...document.querySelectorAll(".vz-rail-item")].find((b) => b.textContent.trim() === "Chat");
     button.click();
     return new Promise((resolve) => {
       const frame = () => (document.querySelector(".vz-routines-page") ? requestAnimationFrame(frame) : resolve(true));
       requestAnimationFrame(frame);
     });`,
  );
}

const kMarks = ["vz.routines.asked", "vz.routines.answered", "vz.routines.checked", "vz.routines.painted"];
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const shown = (marks) => kMarks.map((m) => `${m.replace("vz.routines.", "")} ${marks[m]?.toFixed(0) ?? "-"}`).join(", ");

// The window readies some screens' code in its first seconds; a first visit
// is measured once that is done.
const kSettleMs = 5_000;

// One program start on the stored routines: the first visit (nothing of the
// routines read yet), a second, and the command alone.
async function oneRun(app, count) {
  const list = `.vz-routine-list[data-count="${count}"] .vz-routine`;
  await new Promise((resolve) => setTimeout(resolve, kSettleMs));
  const first = await visit(app, "Routines", list, 1, kMarks);
  await leave(app);
  const second = await visit(app, "Routines", list, 1, kMarks);
  await leave(app);
  // The command alone, from the page: what of a visit is the core's answer.
  const listed = await app.session.execute(
    `const t0 = performance.now();
     return window.__VZ_SHELL__.invoke("list_routines", { request: { supportedSchemaVersion: 1 } })
       .then((view) => [view.routines.length, performance.now() - t0]);`,
  );
  if (listed[0] !== count) throw new Error(`${listed[0]} routines listed, not ${count}`);
  console.log(`  first visit ${first.ms.toFixed(1)} ms (${shown(first.marks)}; long frames ${first.long || "none"}); second ${second.ms.toFixed(1)} ms (${shown(second.marks)}); list_routines alone ${listed[1].toFixed(1)} ms`);
  return { first: first.ms, second: second.ms, listed: listed[1] };
}

const desktop = await Desktop.start("measure_routines", { shaderCache: !values["cold-shaders"] });
try {
  installAgentClaude(desktop);
  let app = await desktop.launch();
  await app.ready();
  const count = Number(values.routines);
  const t0 = Date.now();
  if (values["through-commands"]) await storeThroughCommands(app, count);
  else app = await storeCopies(desktop, app, count);
  console.log(`stored ${count} routines in ${Date.now() - t0} ms`);
  const runs = [];
  for (let run = 0; run < Number(values.runs); ++run) {
    if (run > 0) {
      await app.quit();
      app = await desktop.launch();
      await app.ready();
    }
    runs.push(await oneRun(app, count));
  }
  const p50 = (key) => median(runs.map((r) => r[key])).toFixed(1);
  console.log(`p50 of ${runs.length} starts: first visit ${p50("first")} ms, second visit ${p50("second")} ms, list_routines alone ${p50("listed")} ms`);
  await app.invoke("reprobe_agent_availability", { request: { supportedSchemaVersion: 1 } }).catch(() => null);
  await app.session.execute('window.__VZ_SHELL__.invoke("probe_agent_availability", { request: { supportedSchemaVersion: 1, force: true } }); return true;');
  // The Agents screen opens on an Agent when one was open; the home shows with none.
  console.log(`agent programs while probing: ${(await visit(app, "Agents", ".vz-agent-program-list li", 1)).ms.toFixed(1)} ms to the painted list`);
  await app.quit();
} finally {
  await desktop.stop();
}
