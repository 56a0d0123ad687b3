// The Agents screen of the real program as the end-to-end tests drive it:
// Agents created from the form, the rail read top to bottom, moves by key
// and by a real pointer drag, the native deletion dialog answered through
// xdotool, the start and quit of the program on that screen, and mail
// stored in the database as the program stores it.

import { execFile, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, closeSync, constants, mkdirSync, openSync, writeFileSync, writeSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";

import { clickNamed, type, waitWith } from "./chat.mjs";
import { Desktop, steady } from "./desktop.mjs";
import { isRunning, until } from "./processes.mjs";
import { openWorkspace, sql, storeWorkspace, waitForPhase } from "./workspace.mjs";

const fixtures = resolve(dirname(fileURLToPath(import.meta.url)), "../../fixtures/fake_engines");

// Puts the fake `claude` of the Agent tests on the program's search path: the
// chat tests' fake, which also answers reflection passes and streams a
// mebibyte when asked; answers its control FIFO.
export function installAgentClaude(desktop) {
  const bin = join(desktop.home, ".local", "bin");
  mkdirSync(bin, { recursive: true });
  const control = join(desktop.home, "claude-control");
  execFileSync("mkfifo", [control]);
  const program = join(bin, "claude");
  writeFileSync(program, `#!/bin/sh\nexec /usr/bin/python3 '${join(fixtures, "agent_claude.py")}' '${control}' "$@"\n`);
  chmodSync(program, 0o755);
  return control;
}

// Lets the fake `claude` go on past a line that waits "when told".
export function tellAgentClaude(control) {
  const fifo = openSync(control, constants.O_WRONLY | constants.O_NONBLOCK);
  writeSync(fifo, "go\n");
  closeSync(fifo);
}

// Puts a fake `gemini` on the program's search path: it greets, then echoes
// every line it reads.
export function installFakeGemini(desktop) {
  const bin = join(desktop.home, ".local", "bin");
  mkdirSync(bin, { recursive: true });
  const program = join(bin, "gemini");
  writeFileSync(program, '#!/bin/sh\necho "fake gemini ready"\nwhile IFS= read -r line; do echo "gemini heard: $line"; done\n');
  chmodSync(program, 0o755);
}

export const kKeys = { alt: "\uE00A", up: "\uE013", down: "\uE015", left: "\uE012", right: "\uE014" };
const kElement = "element-6066-11e4-a52e-4f735466cecf";

// The names on the rail, top to bottom, with a star for a pinned Agent.
export function railNames(app) {
  return app.session.execute(
    `return [...document.querySelectorAll('[aria-label="Agents"] > li')].map((row) =>
       (row.dataset.pinned !== undefined ? "*" : "") + row.querySelector(".vz-agents-rail-name").textContent);`,
  );
}

export function waitRail(app, names) {
  return waitWith(
    app,
    `the rail ${JSON.stringify(names)}`,
    `const now = [...document.querySelectorAll('[aria-label="Agents"] > li')].map((row) =>
       (row.dataset.pinned !== undefined ? "*" : "") + row.querySelector(".vz-agents-rail-name").textContent);
     return JSON.stringify(now) === arguments[0] || null;`,
    [JSON.stringify(names)],
  );
}

function railButton(app, name) {
  return waitWith(
    app,
    `the Agent ${name} on the rail`,
    steady(`return [...document.querySelectorAll('[aria-label="Agents"] > li')].find((row) =>
       row.querySelector(".vz-agents-rail-name").textContent === arguments[0])?.querySelector(".vz-agents-rail-item") ?? null;`),
    [name],
  );
}

// Creates an Agent from the form; `starters` are the titles ticked.
export async function createAgent(app, { name, purpose, engine = "claude-code", starters = [] }) {
  await clickNamed(app, ".vz-agents-new", "New Agent");
  await type(app, 'input[aria-label="Agent name"]', name);
  await type(app, 'textarea[aria-label="Agent purpose"]', purpose);
  await app.click(`select[aria-label="Agent program"] option[value="${engine}"]`);
  for (const title of starters) await clickNamed(app, ".vz-agents-starters input", title);
  await clickNamed(app, ".vz-agents-create button", "Create Agent");
  await waitWith(app, `the new Agent ${name}`, 'return document.querySelector(".vz-agents-detail-title")?.textContent === arguments[0] || null;', [name]);
}

// Opens an Agent from the rail on one of its sections.
export async function openAgent(app, name, section) {
  await app.session.click(Object.values(await railButton(app, name))[0]);
  await waitWith(app, `the Agent ${name}`, 'return document.querySelector(".vz-agents-detail-title")?.textContent === arguments[0] || null;', [name]);
  if (section) await clickNamed(app, '[aria-label="Agent sections"] button', section);
}

// Moves an Agent one place with Alt and an arrow key, as the keyboard does.
export async function moveByKey(app, name, key) {
  const button = await railButton(app, name);
  await app.session.execute("arguments[0].focus(); return true;", [button]);
  await app.session.press(key, [kKeys.alt]);
}

// Drags the element `from` onto the upper half of `to` with a real pointer.
export async function drag(app, from, to) {
  const origin = (element) => ({ [kElement]: Object.values(element)[0] });
  await app.session.pointer([
    { type: "pointerMove", origin: origin(from), x: 0, y: 0 },
    { type: "pointerDown", button: 0 },
    { type: "pointerMove", origin: origin(from), x: 0, y: -8, duration: 50 },
    { type: "pointerMove", origin: origin(to), x: -4, y: -4, duration: 100 },
    { type: "pointerMove", origin: origin(to), x: -2, y: -6, duration: 50 },
    { type: "pointerUp", button: 0 },
  ]);
}

export async function dragAgent(app, name, ontoName) {
  await drag(app, await railButton(app, name), await railButton(app, ontoName));
}

// Waits until the page has painted what it shows now (two frames), so a
// screenshot taken next has it.
export function painted(app) {
  return app.session.execute("return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));");
}

// Runs xdotool on the test's display; answers its output.
export function xdotool(desktop, ...args) {
  return new Promise((resolve, reject) =>
    execFile("xdotool", args, { env: { ...process.env, DISPLAY: desktop.display.name } }, (error, stdout) =>
      error ? reject(error) : resolve(stdout.trim()),
    ),
  );
}

// Gives the program's main window the keyboard focus, as a user's click on
// it would, and waits until the page has it: the notification centre files
// what the user looks at as read only while the window has the focus, and a
// display without a window manager leaves that to where the window opened.
export async function focusMainWindow(desktop, app) {
  await until("the main window focused", async () => {
    if (await app.session.execute("return document.hasFocus();")) return true;
    const window = (await xdotool(desktop, "search", "--onlyvisible", "--name", "^Velmora$").catch(() => "")).split("\n")[0];
    if (window) await xdotool(desktop, "windowfocus", "--sync", window).catch(() => {});
    return undefined;
  }, 30000, 100);
}

// Answers the native dialog whose title starts with `title`: Escape
// cancels it; confirming clicks its last button (the confirmation).
export async function answerDialog(desktop, title, confirm, app = null) {
  const find = async () => (await xdotool(desktop, "search", "--onlyvisible", "--name", `^${title}`).catch(() => "")).split("\n")[0];
  const dialog = await until(`the dialog ${title}`, async () => (await find()) || undefined, 30000, 100).catch(async (error) => {
    const windows = await xdotool(desktop, "search", "--name", ".", "getwindowname", "%@").catch(() => "");
    error.message += `; the display's windows: ${JSON.stringify(windows.split("\n"))}`;
    if (app) await app.keepFailure(error);
    throw error;
  });
  await until("the dialog focused", async () => {
    await xdotool(desktop, "windowfocus", "--sync", dialog).catch(() => {});
    return (await xdotool(desktop, "getwindowfocus", "-f").catch(() => "")) === dialog || undefined;
  }, 30000, 100);
  await until(`the dialog ${title} answered`, async () => {
    if ((await find()) !== dialog) return true;
    if (confirm) {
      const geometry = await xdotool(desktop, "getwindowgeometry", "--shell", dialog);
      const size = Object.fromEntries(geometry.split("\n").map((line) => line.split("=")));
      await xdotool(desktop, "mousemove", "--window", dialog, String(Number(size.WIDTH) - 24), String(Number(size.HEIGHT) - 18));
      await xdotool(desktop, "click", "1");
    } else {
      await xdotool(desktop, "key", "Escape");
    }
    return undefined;
  }, 30000, 1000);
}

// Runs the program on its Agents screen for a test file, as
// runOnChatScreen does for the Chat screen.
export function runOnAgentsScreen(name, install, started) {
  let desktop;
  let app;
  before(async () => {
    desktop = await Desktop.start(name);
    install(desktop);
    app = await desktop.launch();
    await app.ready();
    await app.waitFor("the Agents screen", 'return document.querySelector(".vz-agents-screen") ? true : null;');
    started({ desktop, app });
  });
  after(async () => {
    if (process.exitCode || (app && !isRunning(app.pid))) console.log(desktop?.programLog().split("\n").slice(-120).join("\n"));
    await app?.quit();
    await desktop?.stop();
  });
}

// Runs the program with a fake `claude` and one stored workspace named
// "harbor" for a test file: a first start makes the database the workspace
// is stored in, the second is the test's. `current` answers the run to end
// last, for a test that starts the program again itself.
export function runWithClaudeWorkspace(name, workspaceId, started, current = null) {
  let desktop;
  let app;
  before(async () => {
    desktop = await Desktop.start(name);
    installAgentClaude(desktop);
    const first = await desktop.launch();
    await first.ready();
    await first.quit();
    storeWorkspace(desktop, workspaceId, "harbor");
    app = await desktop.launch();
    await app.ready();
    started({ desktop, app });
  });
  after(async () => {
    const last = current?.() ?? app;
    if (process.exitCode || (last && !isRunning(last.pid))) console.log(desktop?.programLog().split("\n").slice(-120).join("\n"));
    await last?.quit();
    await desktop?.stop();
  });
}

// Opens the workspace and launches one Claude Code seat from its Launch
// form; answers once the seat's pane runs.
export async function launchClaudeSeat(app, workspaceId) {
  await openWorkspace(app, workspaceId);
  await app.click('[data-action="launch"]');
  await app.click('[aria-label="Seat 1"] select[aria-label="Program"] option[value="claude-code"]');
  await clickNamed(app, '[aria-label="Launch a session"] button', "Launch");
  await waitForPhase(app, 0, "running");
}

// The mail ledger as the program stores it: one snapshot of every message
// (oldest first) with the replay record and fingerprint each accepted send
// leaves, written while the program is not running. `messages` are
// {from, to, body, read} with profile ids; a message is sent at the
// sequence of its place (1, 2, ...), and every read one is marked read by
// one later mark.
export function storeMail(desktop, messages) {
  const uuid = (n, tag) => `${tag}-0000-4000-8000-${String(n).padStart(12, "0")}`;
  const bytes = (id) => Buffer.from(id.replaceAll("-", ""), "hex");
  const fingerprint = (from, to, hop, body) => {
    const text = Buffer.from(body, "utf8");
    const length = Buffer.alloc(8);
    length.writeBigUInt64BE(BigInt(text.length));
    const digest = createHash("sha256")
      .update(Buffer.concat([Buffer.from("velmora-agent-message-v1\0", "ascii"), bytes(from), bytes(to), Buffer.from([hop, 0]), length, text]))
      .digest();
    return [...digest];
  };
  const markedAt = messages.length + 1;
  const snapshot = {
    schema_version: 1,
    next_sequence: markedAt + 1,
    messages: messages.map((m, i) => ({
      id: uuid(i + 1, "6d000000"),
      delivery_key: uuid(i + 1, "6e000000"),
      sender_profile_id: m.from,
      recipient_profile_id: m.to,
      body: m.body,
      hop: 1,
      origin_thread_id: null,
      created_sequence: i + 1,
      read_sequence: m.read ? markedAt : null,
    })),
    replay_records: messages.map((m, i) => ({
      delivery_key: uuid(i + 1, "6e000000"),
      message_id: uuid(i + 1, "6d000000"),
      fingerprint: fingerprint(m.from, m.to, 1, m.body),
      created_sequence: i + 1,
    })),
  };
  const hex = Buffer.from(JSON.stringify(snapshot), "utf8").toString("hex");
  sql(desktop, `INSERT INTO agent_message_ledger (singleton, revision, snapshot, updated_at_unix_ms) VALUES (1, 1, X'${hex}', 0);`);
  return snapshot.messages.map((m) => m.id);
}
