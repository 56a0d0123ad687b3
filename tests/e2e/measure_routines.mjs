// Measures the Routines screen in the real window: with --routines routines
// stored (20 for each Agent, the most one may have), the click on the rail's
// Routines item to the first painted frame of the screen with every routine
// listed, on a first and a second visit; and the Agents home's agent
// programs list to its first painted frame while a probe runs (a fresh
// probe is asked for just before the visit). Not a test: run it by hand and
// read the figures.
//
//   VZ_DESKTOP_PROGRAM=build/dev/app/velmora-zenth-desktop \
//     xvfb-run -a dbus-run-session -- node tests/e2e/measure_routines.mjs [--routines N]

import { parseArgs } from "node:util";

import { installAgentClaude } from "./support/agents.mjs";
import { Desktop } from "./support/desktop.mjs";

const { values } = parseArgs({ options: { routines: { type: "string", default: "4096" } } });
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
       for (let i = 0; i < count; ++i) {
         const snapshot = await invoke("create_routine", { supportedSchemaVersion: 1, agentId: created.id, expectedRevision: revision,
           draft: { name: "Routine " + i, prompt: "Sum up.", cadence: { kind: "interval", seconds: 3600 * (i + 1) } } });
         revision = snapshot.agentRevisions.find((r) => r.agentId === created.id).revision;
       }
       return true;
     })();`,
    [agent, count],
  );
}

async function store(app, count) {
  await app.session.call("POST", "/timeouts", { script: 120000 });
  for (let agent = 0, made = 0; made < count; ++agent, made += kPerAgent) await storeAgent(app, agent, Math.min(kPerAgent, count - made));
}

// The click on a rail item to the frame after the page holds `count`
// elements matching `css` (the page's policy runs no script from text).
function visit(app, label, css, count) {
  return app.session.execute(
    `const [label, css, count] = arguments;
     const button = [...document.querySelectorAll(".vz-rail-item")].find((b) => b.textContent.trim() === label);
     const t0 = performance.now();
     button.click();
     const complete = () => document.querySelectorAll(css).length >= count;
     return new Promise((resolve) => {
       const frame = () => (complete() ? requestAnimationFrame(() => resolve(performance.now() - t0)) : requestAnimationFrame(frame));
       requestAnimationFrame(frame);
     });`,
    [label, css, count],
  );
}

const desktop = await Desktop.start("measure_routines");
try {
  installAgentClaude(desktop);
  const app = await desktop.launch();
  await app.ready();
  const count = Number(values.routines);
  const t0 = Date.now();
  await store(app, count);
  console.log(`stored ${count} routines in ${Date.now() - t0} ms`);
  for (const round of ["first", "second"]) {
    console.log(`routines, ${round} visit: ${(await visit(app, "Routines", ".vz-routine", count)).toFixed(1)} ms to the painted list`);
    await visit(app, "Chat", "main", 1);
  }
  await app.invoke("reprobe_agent_availability", { request: { supportedSchemaVersion: 1 } }).catch(() => null);
  await app.session.execute('window.__VZ_SHELL__.invoke("probe_agent_availability", { request: { supportedSchemaVersion: 1, force: true } }); return true;');
  // The Agents screen opens on an Agent when one was open; the home shows with none.
  console.log(`agent programs while probing: ${(await visit(app, "Agents", ".vz-agent-program-list li", 1)).toFixed(1)} ms to the painted list`);
  await app.quit();
} finally {
  await desktop.stop();
}
