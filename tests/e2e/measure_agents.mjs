// Measures the Agents screen in the real window: with --agents Agents stored,
// the click on the rail's Agents item to the first painted frame of the
// screen with every Agent on its rail (the rows in view painted), on a first
// and a second visit; then, with --chats stored chats of one Agent (copies of
// one real chat, written into the database before a restart), the click that
// opens that Agent to the first painted frame of its tab strip holding every
// chat (the tabs in view painted), opened first and again; last, keystroke to
// echo (p50 and p99 over --keys keys) in a standing Agent's terminal, first
// alone and then while another Agent's chat streams a reply of 1 MiB in the
// background (its turn followed by the page meanwhile). Not a test: run it by
// hand and read the figures.
//
//   node tests/e2e/measure_agents.mjs [--program PATH] [--before PATH] [--rounds N]
//     [--agents N] [--chats N] [--keys N] [--stream-seconds N] [--first-screen chat|agents] [--trace]
//
// Each screen time comes with the time its page was complete (the frame
// after that is the one painted), and each command the screens call is
// timed alone first: its round trip (the core, the reply's transfer and the
// bridge's parse) and the parse of a reply as long alone. With --before, the
// two programs start in turn, --rounds times each, on the same stored
// Agents, and the medians of each are printed last; --keys 0 leaves out the
// keystrokes.
//
// The program starts on the screen it was left on. Each start here begins on
// the Chat screen (it is left there), so the rail's first visit is the
// window's first sight of the Agents screen, as for a user who works
// elsewhere first. --first-screen agents leaves it on the Agents screen
// instead: each start then draws that screen (or begins to) before the Chat
// screen is shown, and the first visit is its second showing.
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

import { readFileSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { parseArgs } from "node:util";

import { installAgentClaude, installFakeGemini, openAgent } from "./support/agents.mjs";
import { clickNamed, type as typeInto, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { until } from "./support/processes.mjs";
import { copyChat, type, waitForRow } from "./support/workspace.mjs";

const { values } = parseArgs({ options: {
    program: { type: "string" },
    before: { type: "string" },
    rounds: { type: "string", default: "1" },
    agents: { type: "string", default: "2000" },
    chats: { type: "string", default: "512" },
    keys: { type: "string", default: "200" },
    "stream-seconds": { type: "string", default: "45" },
    trace: { type: "boolean", default: false },
    "first-screen": { type: "string", default: "chat" },
  }, });
if (values.program) process.env.VZ_DESKTOP_PROGRAM = values.program;
if (!["chat", "agents"].includes(values["first-screen"])) throw new Error(`--first-screen ${values["first-screen"]}: chat or agents`);
const agentCount = Number(values.agents);
const chatCount = Number(values.chats);
const programs = [
  ...(values.before ? [["before", values.before]] : []),
  [values.before ? "after" : "", process.env.VZ_DESKTOP_PROGRAM],
];
const load = () => loadavg()[0].toFixed(1);

// The desktop's wrapper names the program it starts: point it at another.
// The tests start it without Mesa's shader cache; here the cache is on, in
// the private home, as on a user's machine: with it off, every start of the
// program compiles the shaders again the first time a screen draws, which
// holds back that screen's first frame by most of a second on this machine.
function useProgram(desktop, program) {
  const wrapper = readFileSync(desktop.wrapper, "utf8")
    .replace(/exec '[^']*'/, () => `exec '${program}'`)
    .replace("MESA_SHADER_CACHE_DISABLE=true", "MESA_SHADER_CACHE_DISABLE=false");
  writeFileSync(desktop.wrapper, wrapper);
}

async function call(app, command, request) {
  const answer = await app.invoke(command, { request });
  if (!("ok" in answer)) throw new Error(`${command}: ${JSON.stringify(answer.error)}`);
  return answer.ok;
}

// Times from the next click on `trigger` to the frame after `done` holds,
// and to the moment it first held (the page complete, before that frame).
async function timeClick(app, trigger, done) {
  await app.session.execute(`
    window.__vzTimed = null;
    const trigger = arguments[0];
    document.addEventListener("click", function timed(event) {
      if (!event.target.closest(trigger)) return;
      document.removeEventListener("click", timed, true);
      const start = performance.now();
      let ready = null;
      const holds = () => {
        if (ready === null && (${done})) ready = performance.now() - start;
        return ready !== null;
      };
      // With --trace: each batch of changes to the page (nodes added), each
      // frame's start and the end of its rendering (a message posted from the
      // frame runs once the frame is drawn).
      const trace = [];
      const at = () => Math.round((performance.now() - start) * 10) / 10;
      const observer = new MutationObserver((records) => {
        if (${values.trace}) trace.push([at(), "changes", records.reduce((n, r) => n + r.addedNodes.length, 0)]);
        holds();
      });
      observer.observe(document.body, { subtree: true, childList: true, attributes: true });
      // With --trace: the main thread's busy spans (a 4 ms ticker held up
      // by more than 12 ms), each with how long it was held.
      if (${values.trace}) {
        let last = performance.now();
        const ticker = setInterval(() => {
          const now = performance.now();
          if (now - last > 12) trace.push([Math.round((last - start) * 10) / 10, "busy", Math.round(now - last)]);
          last = now;
          if (window.__vzTimed) clearInterval(ticker);
        }, 4);
      }
      const framed = () => {
        if (!${values.trace}) return;
        trace.push([at(), "frame"]);
        const channel = new MessageChannel();
        channel.port1.onmessage = () => trace.push([at(), "drawn"]);
        channel.port2.postMessage(0);
      };
      const check = () => {
        framed();
        if (holds()) {
          observer.disconnect();
          requestAnimationFrame(() => {
            const frame = performance.now() - start;
            framed();
            setTimeout(() => {
              // The page's own marks ("vz:" ones) since 5 s before the click
              // (those before it with times below zero), among the rest.
              if (${values.trace}) {
                for (const mark of performance.getEntriesByType("mark")) {
                  if (mark.name.startsWith("vz:") && mark.startTime >= start - 5000)
                    trace.push([Math.round((mark.startTime - start) * 10) / 10, mark.name.slice(3)]);
                }
                trace.sort((a, b) => a[0] - b[0]);
                performance.clearMarks();
              }
              window.__vzTimed = { frame, ready, trace };
            }, ${values.trace ? 200 : 0});
          });
        } else requestAnimationFrame(check);
      };
      check();
    }, { capture: true });
    return true;`, [trigger]);
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor((list.length - 1) / 2)];
const figures = new Map();
function note(label, what, timed) {
  const key = `${label ? `${label}: ` : ""}${what}`;
  if (!figures.has(key)) figures.set(key, []);
  figures.get(key).push(timed);
  console.log(`${key}: first paint ${timed.frame.toFixed(1)} ms after the click, page complete at ${timed.ready.toFixed(1)} ms (load ${load()})`);
  if (values.trace) console.log(`  ${timed.trace.map((entry) => entry.join(" ")).join("; ")}`);
}

// Each command the Agents screens call, alone: the round trip through the
// bridge, and the parse of a reply text as long (the part of the round trip
// that runs in the page).
async function timeCommands(app, label, agentId, threadId) {
  const commands = [
    ["list_agent_arrangement", { supportedSchemaVersion: 1 }],
    ["list_agent_profiles", { supportedSchemaVersion: 1 }],
    ["list_agent_rail_activity", { supportedSchemaVersion: 1 }],
    ["load_agent_profile", { supportedSchemaVersion: 1, agentId }],
    ["list_agent_chat_summaries", { supportedSchemaVersion: 1, agentId }],
    ["load_agent_chat_thread", { supportedSchemaVersion: 1, agentId, threadId }],
  ];
  await app.session.execute(`
    window.__vzLoad = null;
    (async () => {
      const out = [];
      for (const [command, request] of arguments[0]) {
        const trips = [];
        const parses = [];
        let chars = 0;
        for (let i = 0; i < 5; i++) {
          const start = performance.now();
          const reply = await window.__VZ_SHELL__.invoke(command, { request });
          trips.push(performance.now() - start);
          const text = JSON.stringify(reply);
          chars = text.length;
          const parsing = performance.now();
          JSON.parse(text);
          parses.push(performance.now() - parsing);
        }
        out.push({ command, trips, parses, chars });
      }
      window.__vzLoad = out;
    })().catch((error) => { window.__vzLoad = String(error?.message ?? JSON.stringify(error)); });
    return true;`, [commands]);
  const timed = await waitWith(app, "the commands", "return window.__vzLoad;", [], 120000);
  if (!Array.isArray(timed)) throw new Error(timed);
  for (const { command, trips, parses, chars } of timed) {
    console.log(
      `${label ? `${label}: ` : ""}${command} alone: round trip p50 ${median(trips).toFixed(1)} ms (fastest ${Math.min(...trips).toFixed(1)}), ` +
        `parse of its ${(chars / 1024).toFixed(0)} KiB reply ${median(parses).toFixed(1)} ms (load ${load()})`,
    );
  }
}

const railDone = `document.querySelector('[aria-label="Agents"]')?.dataset.count === "${agentCount}" && document.querySelector('[aria-label="Agents"] > li')`;
// A long strip holds every chat but keeps only the tabs in view in the page.
const stripDone = `(document.querySelector('[aria-label="Agent chats"]')?.dataset.count === "${chatCount}" && document.querySelector('[aria-label="Agent chats"] [role=tab]')) || document.querySelectorAll('[aria-label="Agent chats"] [role=tab]').length === ${chatCount}`;

// Quits on the screen the next start is to begin on.
async function leave(app) {
  if (values["first-screen"] === "agents") await clickNamed(app, ".vz-rail-item", "Agents");
  else await showChat(app);
  await app.quit();
}

async function showChat(app) {
  await clickNamed(app, ".vz-rail-item", "Chat");
  await app.waitFor("the Chat screen", 'return document.querySelector(".vz-chat-screen") ? true : null;');
}

// The rail on a first and a second visit, then the Agent with the chats
// opened first and again.
async function timeScreens(app, label) {
  for (const visit of ["the rail, first visit", "the rail, second visit"]) {
    await showChat(app);
    await timeClick(app, ".vz-rail-item", railDone);
    await clickNamed(app, ".vz-rail-item", "Agents");
    note(label, visit, await waitWith(app, visit, "return window.__vzTimed;", [], 120000));
  }
  for (const visit of ["the strip, first open", "the strip, opened again"]) {
    if (visit !== "the strip, first open") {
      await clickNamed(app, ".vz-agents-home-link", "All Agents");
      await app.waitFor("the Agents home", 'return document.querySelector(\'[aria-label="Agent profiles"] > li\') ? true : null;');
    }
    await timeClick(app, ".vz-agents-rail-item", stripDone);
    await app.session.click(await app.session.find(".vz-agents-rail-item"));
    const strip = await waitWith(app, visit, "return window.__vzTimed;", [], 120000).catch(async (error) => {
      error.message += `; ${await app.session.execute('return document.querySelectorAll(\'[aria-label="Agent chats"] [role=tab]\').length;')} tabs`;
      throw error;
    });
    note(label, visit, strip);
  }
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

// Keystroke to echo in a standing Agent's terminal, alone and while another
// Agent's chat streams.
async function timeKeys(again, echo) {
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
}

const desktop = await Desktop.start("measure_agents");
try {
  installAgentClaude(desktop);
  installFakeGemini(desktop);
  useProgram(desktop, process.env.VZ_DESKTOP_PROGRAM);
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
  await leave(app);
  copyChat(desktop, draft.id, chatCount - 1, "Chat");

  // Every program starts --rounds times, in turn; the last start goes on to
  // the keystrokes.
  let again = null;
  const rounds = Number(values.rounds);
  for (let round = 0; round < rounds; round++) {
    for (const [label, program] of programs) {
      useProgram(desktop, program);
      again = await desktop.launch();
      await again.ready();
      await showChat(again);
      await timeCommands(again, label, first.id, draft.id);
      await timeScreens(again, label);
      if (round < rounds - 1 || label !== programs.at(-1)[0]) await leave(again);
    }
  }
  if (rounds > 1 || programs.length > 1) {
    for (const [key, list] of figures) {
      console.log(
        `${key}, median of ${list.length}: first paint ${median(list.map((t) => t.frame)).toFixed(1)} ms, ` +
          `page complete ${median(list.map((t) => t.ready)).toFixed(1)} ms`,
      );
    }
  }
  if (Number(values.keys) > 0) await timeKeys(again, echo);
  await again.quit();
} finally {
  await desktop.stop();
}
