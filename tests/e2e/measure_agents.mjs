// Measures the Agents screen in the real window: with --agents Agents stored,
// the click on the rail's Agents item to the first painted frame of the
// screen with every Agent on its rail (the rows in view painted); then, with --chats stored chats of
// one Agent (copies of one real chat, written into the database before a
// restart), the click that opens that Agent to the first painted frame of its
// full tab strip. Not a test: run it by hand and read the figures.
//
//   node tests/e2e/measure_agents.mjs [--program PATH] [--agents N] [--chats N]

import { loadavg } from "node:os";
import { parseArgs } from "node:util";

import { clickNamed, installFakeClaude, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { until } from "./support/processes.mjs";
import { sql } from "./support/workspace.mjs";

const { values } = parseArgs({ options: {
    program: { type: "string" },
    agents: { type: "string", default: "2000" },
    chats: { type: "string", default: "512" },
  }, });
if (values.program) process.env.VZ_DESKTOP_PROGRAM = values.program;
const agentCount = Number(values.agents);
const chatCount = Number(values.chats);

async function call(app, command, request) {
  const answer = await app.invoke(command, { request });
  if (!("ok" in answer)) throw new Error(`${command}: ${JSON.stringify(answer.error)}`);
  return answer.ok;
}

// Times from the next click on `trigger` to the frame after `done` holds.
async function timeClick(app, trigger, done) {
  await app.session.execute(`
    window.__vzTimed = null;
    document.addEventListener("click", (event) => {
      if (!event.target.closest(arguments[0])) return;
      const start = performance.now();
      const check = () => {
        if (${done}) requestAnimationFrame(() => { window.__vzTimed = performance.now() - start; });
        else requestAnimationFrame(check);
      };
      check();
    }, { capture: true, once: true });
    return true;`, [trigger]);
}

const desktop = await Desktop.start("measure_agents");
try {
  installFakeClaude(desktop);
  const app = await desktop.launch();
  await app.ready();

  // The Agents, made in the page in one go.
  await app.session.execute(`
    window.__vzMade = null;
    (async () => {
      for (let i = 0; i < arguments[0]; i++) {
        await window.__VZ_SHELL__.invoke("create_agent", { request: {
          supportedSchemaVersion: 1, name: "Agent " + String(i).padStart(4, "0"), engine: "claude-code",
          purpose: "Measures the rail", confirmedByBuilder: true } });
      }
      window.__vzMade = true;
    })().catch((error) => { window.__vzMade = String(error?.message ?? error); });
    return true;`, [agentCount]);
  const made = await waitWith(app, "the Agents", "return window.__vzMade;", [], 600000);
  if (made !== true) throw new Error(made);

  // One chat of the first Agent with a turn in it, then copies of it.
  const first = (await call(app, "list_agent_arrangement", { supportedSchemaVersion: 1 }))[0];
  const draft = await call(app, "create_agent_chat", { supportedSchemaVersion: 1, agentId: first.id });
  await call(app, "start_agent_chat_turn", {
    supportedSchemaVersion: 1, agentId: first.id, threadId: draft.id, expectedRevision: draft.revision,
    prompt: "hello", confirmedByBuilder: true, attachmentIds: [],
  });
  await until("the turn to end", async () => {
    const thread = await call(app, "load_agent_chat_thread", { supportedSchemaVersion: 1, agentId: first.id, threadId: draft.id });
    return thread.status === "running" || thread.status === "waiting" ? undefined : true;
  }, 60000, 200);
  await app.quit();
  sql(desktop, `
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${chatCount - 1})
    INSERT INTO chat_threads (id, profile_id, updated_at_unix_ms, payload)
    SELECT printf('0190c4f2-0000-4000-8000-%012d', i), profile_id, updated_at_unix_ms + i,
           CAST(json_set(CAST(payload AS TEXT), '$.id', printf('0190c4f2-0000-4000-8000-%012d', i), '$.title', 'Chat ' || i) AS BLOB)
    FROM chat_threads, n WHERE id = '${draft.id}';`);

  const again = await desktop.launch();
  await again.ready();
  await clickNamed(again, ".vz-rail-item", "Chat");
  await again.waitFor("the Chat screen", 'return document.querySelector(".vz-chat-screen") ? true : null;');
  // The core's part: each list command alone, answered and parsed.
  for (const command of ["list_agent_arrangement", "list_agent_profiles"]) {
    await again.session.execute(`
      window.__vzLoad = null;
      const start = performance.now();
      window.__VZ_SHELL__.invoke(arguments[0], { request: { supportedSchemaVersion: 1 } })
        .then(() => { window.__vzLoad = performance.now() - start; }, () => { window.__vzLoad = -1; });
      return true;`, [command]);
    const ms = await waitWith(again, command, "return window.__vzLoad;", [], 120000);
    console.log(`${command} with ${agentCount} Agents alone: ${ms.toFixed(1)} ms`);
  }
  // The rail holds every Agent and shows its first rows (a long rail keeps
  // only the rows in view in the page).
  await timeClick(
    again,
    ".vz-rail-item",
    `document.querySelector('[aria-label="Agents"]')?.dataset.count === "${agentCount}" && document.querySelector('[aria-label="Agents"] > li')`,
  );
  await clickNamed(again, ".vz-rail-item", "Agents");
  const rail = await waitWith(again, "the rail", "return window.__vzTimed;", [], 120000);
  console.log(`the Agents screen with ${agentCount} Agents: first paint of the rail ${rail.toFixed(1)} ms after the click (load ${loadavg()[0].toFixed(1)})`);
  // Again, with the screen's code loaded and the core's caches warm.
  await clickNamed(again, ".vz-rail-item", "Chat");
  await again.waitFor("the Chat screen", 'return document.querySelector(".vz-chat-screen") ? true : null;');
  await timeClick(
    again,
    ".vz-rail-item",
    `document.querySelector('[aria-label="Agents"]')?.dataset.count === "${agentCount}" && document.querySelector('[aria-label="Agents"] > li')`,
  );
  await clickNamed(again, ".vz-rail-item", "Agents");
  const warm = await waitWith(again, "the rail again", "return window.__vzTimed;", [], 120000);
  console.log(`  and on a second visit ${warm.toFixed(1)} ms`);

  await timeClick(again, ".vz-agents-rail-item", `document.querySelectorAll('[aria-label="Agent chats"] [role=tab]').length === ${chatCount}`);
  await again.session.click(await again.session.find(".vz-agents-rail-item"));
  const strip = await waitWith(again, "the strip", "return window.__vzTimed;", [], 120000).catch(async (error) => {
    error.message += `; ${await again.session.execute('return document.querySelectorAll(\'[aria-label="Agent chats"] [role=tab]\').length;')} tabs`;
    throw error;
  });
  console.log(`an Agent with ${chatCount} chats: first paint of its whole tab strip ${strip.toFixed(1)} ms after the click (load ${loadavg()[0].toFixed(1)})`);
  await again.quit();
} finally {
  await desktop.stop();
}
