// The Chat screen of the real program as the end-to-end tests drive it: fake
// engine programs in the home's ~/.local/bin (where the program looks for
// engines), the controls found by their labels, and typed text sent as real
// key presses.

import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { writeFile } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

import { Desktop } from "./desktop.mjs";
import { isRunning, until } from "./processes.mjs";

const fixtures = resolve(dirname(fileURLToPath(import.meta.url)), "../../fixtures/fake_engines");

// Puts the fake `claude` on the program's search path; answers the control
// FIFO through which a test hands it the pieces of a slow reply.
export function installFakeClaude(desktop) {
  const bin = join(desktop.home, ".local", "bin");
  mkdirSync(bin, { recursive: true });
  const control = join(desktop.home, "claude-control");
  execFileSync("mkfifo", [control]);
  const program = join(bin, "claude");
  writeFileSync(program, `#!/bin/sh\nexec /usr/bin/python3 '${join(fixtures, "chat_claude.py")}' '${control}' "$@"\n`);
  chmodSync(program, 0o755);
  return control;
}

// Puts the fake `codex` beside it.
export function installFakeCodex(desktop) {
  const program = join(desktop.home, ".local", "bin", "codex");
  mkdirSync(dirname(program), { recursive: true });
  writeFileSync(program, `#!/bin/sh\nexec /usr/bin/python3 '${join(fixtures, "chat_codex.py")}' "$@"\n`);
  chmodSync(program, 0o755);
}

// Puts the protocol SDK's test agent on the search path as `opencode`; it
// reports two models of its own when a session opens.
export function installSdkOpencode(desktop) {
  const agent = resolve(dirname(fileURLToPath(import.meta.url)), "../../acp_sdk/agent.mjs");
  const program = join(desktop.home, ".local", "bin", "opencode");
  mkdirSync(dirname(program), { recursive: true });
  writeFileSync(program, `#!/bin/sh\nVZ_AGENT_MODELS=1 VZ_AGENT_LOG=0 exec '${process.execPath}' '${agent}' "$@"\n`);
  chmodSync(program, 0o755);
}

// Puts a stand-in for xdg-open first on the program's search path (the
// session bus of the tests has no desktop portal, so links fall back to
// it); answers the file where it records each address it is given.
export function installRecordingOpener(desktop) {
  const bin = join(desktop.home, "opener-bin");
  mkdirSync(bin, { recursive: true });
  const opened = join(desktop.home, "opened-links");
  const program = join(bin, "xdg-open");
  writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`);
  chmodSync(program, 0o755);
  // The program inherits the environment of the WebDriver that starts it,
  // which was set before this: its start script puts the folder first.
  const script = readFileSync(desktop.wrapper, "utf8").replace("#!/bin/sh\n", `#!/bin/sh\nexport PATH='${bin}':"$PATH"\n`);
  writeFileSync(desktop.wrapper, script);
  return opened;
}

// Hands the fake engine one line (it blocks until the engine reads it,
// without blocking this process).
export function feed(control, line) {
  return writeFile(control, `${line}\n`);
}

// Polls a page function body, given `args`, until it returns something
// other than null or undefined.
export function waitWith(app, what, script, args = [], limitMs = 30000) {
  return until(what, async () => (await app.session.execute(script, args)) ?? undefined, limitMs, 100);
}

// Clicks the first element matching `css` whose text or label is `name`.
export async function clickNamed(app, css, name) {
  const script = `
    const want = arguments[1];
    return [...document.querySelectorAll(arguments[0])].find((e) =>
      (e.getAttribute("aria-label") ?? e.textContent.trim()) === want) ?? null;`;
  const element = await waitWith(app, `${css} named ${name}`, script, [css, name]);
  await app.session.click(Object.values(element)[0]);
}

// Types text into the element matching `css` as key presses.
export async function type(app, css, text) {
  await app.waitFor(css, `return document.querySelector(${JSON.stringify(css)}) ? true : null;`);
  const element = await app.session.find(css);
  await app.session.call("POST", `/element/${element}/clear`, {});
  await app.session.call("POST", `/element/${element}/value`, { text });
}

export async function openChatScreen(app) {
  await clickNamed(app, ".vz-rail-item", "Chat");
  await app.waitFor("the chat screen", 'return document.querySelector(".vz-chat-screen") ? true : null;');
}

// Starts a new chat with `engine` ("claude", "codex", ...); answers its id.
export async function startChat(app, engine = "claude") {
  await clickNamed(app, ".vz-chat-new", "New chat");
  await app.click(`select[aria-label="New chat engine"] option[value="${engine}"]`);
  const before = await app.session.execute('return document.querySelector(".vz-chat-view")?.dataset.threadId ?? null;');
  await clickNamed(app, ".vz-chat-new-form button", "Start chat");
  return waitWith(
    app,
    "the new chat",
    `const id = document.querySelector(".vz-chat-view")?.dataset.threadId; return id && id !== arguments[0] ? id : null;`,
    [before],
  );
}

// Sends `prompt` from the open chat's composer and waits until it shows.
export async function send(app, prompt) {
  await type(app, ".vz-chat-composer textarea", prompt);
  await clickNamed(app, ".vz-chat-composer button", "Send");
  await waitWith(
    app,
    "the sent message",
    `return [...document.querySelectorAll(".vz-chat-item-user")].some((e) => e.textContent.includes(arguments[0])) || null;`,
    [prompt],
  );
}

// Starts a new chat with `engine` and sends `prompt`.
export async function newChat(app, prompt, engine = "claude") {
  const id = await startChat(app, engine);
  await send(app, prompt);
  return id;
}

// Chooses `value` in the open chat's settings select labelled `label`, and
// waits until the stored chat shows it.
export async function chooseSetting(app, label, value) {
  const css = `.vz-chat-settings select[aria-label="${label}"]`;
  await app.waitFor(`the ${label} choice ${value}`, `return document.querySelector(${JSON.stringify(`${css} option[value="${value}"]`)}) ? true : null;`);
  await app.click(`${css} option[value="${value}"]`);
  await waitWith(app, `${label} set to ${value}`, `return document.querySelector(arguments[0])?.value === arguments[1] || null;`, [css, value]);
}

// The open chat's items as [kind, text] pairs.
export function items(app) {
  return app.session.execute(
    `return [...document.querySelectorAll(".vz-chat-view .vz-chat-item")].map((e) => [e.dataset.kind, e.textContent.trim()]);`,
  );
}

// The titles of the history, top to bottom.
export function historyTitles(app) {
  return app.session.execute(
    `return [...document.querySelectorAll('[aria-label="Chats"] .vz-chat-history-title')].map((e) => e.textContent);`,
  );
}

// Waits until the open chat's last reply reads `text`; a failure says what
// the chat shows instead.
export async function lastAssistant(app, text) {
  try {
    return await waitWith(
      app,
      `the reply "${text}"`,
      `const all = document.querySelectorAll(".vz-chat-view .vz-chat-item-assistant");
       return all.length && all[all.length - 1].textContent.trim() === arguments[0] ? true : null;`,
      [text],
    );
  } catch (error) {
    error.message += `; the chat shows ${JSON.stringify(await items(app))}`;
    throw error;
  }
}

// Waits until the open chat's turn has ended and it can send again.
export function turnEnded(app) {
  return waitWith(
    app,
    "the turn to end",
    `return document.querySelector(".vz-chat-view")?.dataset.status !== "running" &&
       document.querySelector(".vz-chat-composer [type=submit]") ? true : null;`,
  );
}

// Runs the program on its Chat screen for a test file: before the file's
// tests it starts a desktop named `name`, lets `install` put engines on its
// path, launches the program and hands both to `started`; after them it
// quits, printing the program's log when a test failed or the program died.
export function runOnChatScreen(name, install, started) {
  let desktop;
  let app;
  before(async () => {
    desktop = await Desktop.start(name);
    install(desktop);
    app = await desktop.launch();
    await app.ready();
    await openChatScreen(app);
    started({ desktop, app });
  });
  after(async () => {
    if (process.exitCode || (app && !isRunning(app.pid))) console.log(desktop?.programLog().split("\n").slice(-120).join("\n"));
    await app?.quit();
    await desktop?.stop();
  });
}
