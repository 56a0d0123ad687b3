// Measures the Agents screen in the real window: with --agents Agents stored,
// the click on the rail's Agents item to the first painted frame of the
// screen with every Agent on its rail (the rows in view painted); then, with --chats stored chats of
// one Agent (copies of one real chat, written into the database before a
// restart), the click that opens that Agent to the first painted frame of its
// full tab strip; last, keystroke to echo (p50 and p99 over --keys keys) in
// a standing Agent's terminal, first alone and then while another Agent's
// chat streams a reply of 1 MiB in the background (its turn followed by the
// page meanwhile). Not a test: run it by hand and read the figures.
//
//   node tests/e2e/measure_agents.mjs [--program PATH] [--agents N] [--chats N]
//     [--keys N] [--stream-seconds N]
//
// A release build never lets WebDriver drive its window; for optimized
// figures build the program with the release flags and the tests on:
//   cmake -S . -B build/optauto -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
//     "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O3 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O3 -DNDEBUG" \
//     -DVZ_BUILD_TESTS=ON -DVZ_BUILD_BENCH=OFF
//   cmake --build build/optauto -j 3 --target velmora-zenth-desktop velmora-pty-host
//
// A key's time runs from its keydown to the change of the pane's rows (the
// echo is painted in that frame) and, more cautiously, to the start of the
// next frame, as in measure_terminals.mjs.

import { loadavg } from "node:os";
import { parseArgs } from "node:util";

import { installAgentClaude, installFakeGemini, openAgent } from "./support/agents.mjs";
import { clickNamed, type as typeInto, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { until } from "./support/processes.mjs";
import { sql, type, waitForRow } from "./support/workspace.mjs";

const { values } = parseArgs({ options: {
    program: { type: "string" },
    agents: { type: "string", default: "2000" },
    chats: { type: "string", default: "512" },
    keys: { type: "string", default: "200" },
    "stream-seconds": { type: "string", default: "45" },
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

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

// Types `count` keys into the focused terminal one at a time, each once the
// one before has echoed (a..y, then Backspace), and answers the times.
async function keystrokes(app, count) {
  await app.session.execute(`
    window.__vzLatency = [];
    window.__vzChanged = [];
    const rows = document.querySelector(".vz-agents-terminal .xterm-rows");
    let started = null;
    let before = "";
    document.addEventListener("keydown", () => { started = performance.now(); before = rows.textContent; }, true);
    new MutationObserver(() => {
      if (started === null || rows.textContent === before) return;
      const t = started;
      started = null;
      window.__vzChanged.push(performance.now() - t);
      requestAnimationFrame(() => window.__vzLatency.push(performance.now() - t));
    }).observe(rows, { subtree: true, childList: true, characterData: true });
    return true;`);
  const start = Date.now();
  for (let i = 0; i < count; i++) {
    await type(app, i % 26 === 25 ? "\uE003" : String.fromCharCode(97 + (i % 26)));
    await app.waitFor(`echo ${i}`, `return window.__vzLatency.length > ${i} || null;`);
  }
  const ms = Date.now() - start;
  const sorted = (list) => list.sort((a, b) => a - b);
  const frame = sorted(await app.session.execute("return window.__vzLatency;"));
  const changed = sorted(await app.session.execute("return window.__vzChanged;"));
  const figures = (times) => ({ p50: percentile(times, 50), p99: percentile(times, 99) });
  return { frame: figures(frame), changed: figures(changed), n: frame.length, ms };
}

const desktop = await Desktop.start("measure_agents");
try {
  installAgentClaude(desktop);
  installFakeGemini(desktop);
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
    return true;`, [agentCount - 2]);
  const made = await waitWith(app, "the Agents", "return window.__vzMade;", [], 600000);
  if (made !== true) throw new Error(made);
  // The last two, for the keystrokes: one that streams, one that works in
  // its terminal.
  const echo = [];
  for (const [name, engine] of [["Streamer", "claude-code"], ["Sentinel", "gemini"]]) {
    echo.push(await call(app, "create_agent", {
      supportedSchemaVersion: 1, name, engine, purpose: "Measures the echo", confirmedByBuilder: true,
    }));
  }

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

  // The two Agents of the keystrokes, pinned to the top of the rail.
  for (const agent of echo) await call(again, "set_agent_pinned", { supportedSchemaVersion: 1, agentId: agent.id, pinned: true });
  await clickNamed(again, ".vz-rail-item", "Chat");
  await again.waitFor("the Chat screen", 'return document.querySelector(".vz-chat-screen") ? true : null;');
  await clickNamed(again, ".vz-rail-item", "Agents");
  const report = (what, keys) =>
    console.log(
      `keystroke to echo in a standing Agent's terminal ${what} (load ${loadavg()[0].toFixed(1)}): ` +
        `rows changed p50 ${keys.changed.p50.toFixed(1)} ms, p99 ${keys.changed.p99.toFixed(1)} ms; ` +
        `next frame p50 ${keys.frame.p50.toFixed(1)} ms, p99 ${keys.frame.p99.toFixed(1)} ms; over ${keys.n} keys in ${(keys.ms / 1000).toFixed(1)} s`,
    );
  // The terminal alone first, as the floor the streaming chat is set against.
  await openAgent(again, "Sentinel", "Terminal");
  await waitForRow(again, 0, "gemini heard: .*Measures the echo");
  await again.click(".vz-agents-terminal .vz-terminal");
  report("with nothing else running", await keystrokes(again, Number(values.keys)));
  await type(again, "\uE007");

  await openAgent(again, "Streamer", "Chats");
  await clickNamed(again, ".vz-agents-chat-bar button", "New chat");
  await again.waitFor("the new chat", 'return document.querySelector(".vz-chat-composer textarea") ? true : null;');
  const streamSeconds = Number(values["stream-seconds"]);
  await typeInto(again, ".vz-chat-composer textarea", `stream a mebibyte over ${streamSeconds} seconds`);
  await clickNamed(again, ".vz-chat-composer button", "Send");
  const streamer = await again.session.execute('return document.querySelector(".vz-agents-detail").dataset.agentId;');
  const threadId = await again.session.execute('return document.querySelector(".vz-chat-view").dataset.threadId;');
  const streamed = async () => {
    const thread = await call(again, "load_agent_chat_thread", { supportedSchemaVersion: 1, agentId: streamer, threadId });
    const reply = thread.items.filter((item) => item.kind === "assistant").map((item) => item.text.length);
    return { running: thread.status === "running" || thread.status === "waiting", bytes: reply.reduce((a, b) => a + b, 0) };
  };
  await until("the stream under way", async () => ((await streamed()).bytes > 0 ? true : undefined), 60000, 200);

  // The page goes on following the streaming turn while another Agent shows.
  await openAgent(again, "Sentinel", "Terminal");
  await again.waitFor("the terminal again", 'return document.querySelector(".vz-agents-terminal .vz-terminal")?.dataset.phase === "running" || null;');
  await again.click(".vz-agents-terminal .vz-terminal");
  const keys = await keystrokes(again, Number(values.keys));
  const during = await streamed();
  report(`while an Agent chat streams 1 MiB over ${streamSeconds} s`, keys);
  console.log(
    `  the stream ${during.running ? `still ran after the last key (${during.bytes} bytes in)` : "had ended before the last key: give it more seconds"}`,
  );
  await until("the stream to end", async () => ((await streamed()).running ? undefined : true), 300000, 500);
  const whole = await streamed();
  console.log(`  the stored reply holds ${whole.bytes} bytes`);
  await again.quit();
} finally {
  await desktop.stop();
}
