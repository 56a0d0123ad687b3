// The Chat screen of the real program as the end-to-end tests drive it: fake
// engine programs in the home's ~/.local/bin (where the program looks for
// engines), the controls found by their labels, and typed text sent as real
// key presses.

import { execFile, execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { writeFile } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

import { Desktop, steady } from "./desktop.mjs";
import { Child, isRunning, until } from "./processes.mjs";

const kElement = "element-6066-11e4-a52e-4f735466cecf";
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

// Puts the fake `codex` beside it; answers its control FIFO, as for claude.
export function installFakeCodex(desktop) {
  const program = join(desktop.home, ".local", "bin", "codex");
  mkdirSync(dirname(program), { recursive: true });
  const control = join(desktop.home, "codex-control");
  execFileSync("mkfifo", [control]);
  writeFileSync(program, `#!/bin/sh\nexec /usr/bin/python3 '${join(fixtures, "chat_codex.py")}' '${control}' "$@"\n`);
  chmodSync(program, 0o755);
  return control;
}

// Puts the protocol SDK's test agent on the search path as `opencode`; it
// reports two models of its own when a session opens, and a prompt holding
// "[turn:pieces]" streams the lines written to the FIFO it answers.
export function installSdkOpencode(desktop) {
  const agent = resolve(dirname(fileURLToPath(import.meta.url)), "../../acp_sdk/agent.mjs");
  const program = join(desktop.home, ".local", "bin", "opencode");
  mkdirSync(dirname(program), { recursive: true });
  const control = join(desktop.home, "opencode-control");
  execFileSync("mkfifo", [control]);
  writeFileSync(
    program,
    `#!/bin/sh\nVZ_AGENT_MODELS=1 VZ_AGENT_LOG=0 VZ_AGENT_PIECES='${control}' exec '${process.execPath}' '${agent}' "$@"\n`,
  );
  chmodSync(program, 0o755);
  return control;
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
  return app.waitFor(what, script, limitMs, args);
}

// Clicks the first element matching `css` whose text or label is `name`.
export async function clickNamed(app, css, name) {
  const script = `
    const want = arguments[1];
    return [...document.querySelectorAll(arguments[0])].find((e) =>
      !e.closest("[inert]") && (e.getAttribute("aria-label") ?? e.textContent.trim()) === want) ?? null;`;
  const element = await waitWith(app, `${css} named ${name}`, steady(script), [css, name]);
  await app.session.click(Object.values(element)[0]);
}

// Chooses `action` in a menu opened by the button named `menu` (a history
// row's "Actions for TITLE", a chat header's "Chat actions").
export async function chooseInMenu(app, menu, action) {
  // A row's menu button shows once the keyboard or the pointer is on the row.
  await waitWith(app, `the menu ${menu}`, `const button = [...document.querySelectorAll("button.vz-action-menu-button")]
    .find((b) => b.getAttribute("aria-label") === arguments[0]);
    button?.focus();
    return button ? true : null;`, [menu]);
  await clickNamed(app, "button.vz-action-menu-button", menu);
  await clickNamed(app, '[role="menu"] [role="menuitem"]', action);
}

// Chooses `action` in the menu of the history row of the chat `title`.
export function historyAction(app, title, action) {
  return chooseInMenu(app, `Actions for ${title}`, action);
}

// Types text into the element matching `css` as key presses.
export async function type(app, css, text) {
  await app.waitFor(css, `return document.querySelector(${JSON.stringify(css)}) ? true : null;`);
  const element = await app.session.find(css);
  // A controlled field can put its old value back after the clear, before
  // the keys arrive, and the keys then add to it: cleared and typed again.
  // Only plain text is checked: a special key (Enter, say) may act on what
  // it typed, and is typed once.
  const attempts = /[\uE000-\uF8FF]/.test(text) ? 1 : 3;
  for (let attempt = 0; attempt < attempts; ++attempt) {
    await app.session.call("POST", `/element/${element}/clear`, {});
    await app.session.call("POST", `/element/${element}/value`, { text });
    const typed = await app.session.execute("return arguments[0].value;", [{ [kElement]: element }]);
    if (typed === text) return;
  }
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
// A test that starts the program again sets the new one as `run.app` of the
// object `started` was given, so that it is the one quit at the end.
export function runOnChatScreen(name, install, started) {
  const run = { desktop: undefined, app: undefined };
  before(async () => {
    run.desktop = await Desktop.start(name);
    install(run.desktop);
    run.app = await run.desktop.launch();
    await run.app.ready();
    await openChatScreen(run.app);
    started(run);
  });
  after(async () => {
    const { desktop, app } = run;
    if (process.exitCode || (app && !isRunning(app.pid))) console.log(desktop?.programLog().split("\n").slice(-120).join("\n"));
    await app?.quit();
    await desktop?.stop();
  });
}

// Answers the native file or folder dialog named `title` as a user would:
// focused, then the location typed in and accepted, again while the dialog
// stays open (a dialog still reading its folder can miss the first keys).
// `shoot`, if given, runs once the dialog has the focus.
export async function answerFileDialog(desktop, title, path, { shoot } = {}) {
  const named = `^${title}`;
  const dialog = await until("the file dialog", async () => (await xdotool(desktop, "search", "--onlyvisible", "--name", named).catch(() => "")).split("\n")[0] || undefined, 30000, 100);
  await until("the dialog focused", async () => {
    await xdotool(desktop, "windowfocus", "--sync", dialog).catch(() => {});
    return (await xdotool(desktop, "getwindowfocus", "-f").catch(() => "")) === dialog || undefined;
  }, 30000, 100);
  if (shoot) await shoot();
  const open = async () => (await xdotool(desktop, "search", "--onlyvisible", "--name", named).catch(() => "")) !== "";
  for (let attempt = 1; await open(); attempt++) {
    if (attempt > 10) throw new Error(`the dialog "${title}" did not take the location ${path}`);
    // On a busy machine the keys of an earlier attempt may have gone before
    // the location field opened: focus the dialog again, give the field a
    // moment to open, and replace whatever it holds.
    await xdotool(desktop, "windowfocus", "--sync", dialog).catch(() => {});
    await xdotool(desktop, "key", "ctrl+l");
    await new Promise((done) => setTimeout(done, 250 * Math.min(attempt, 4)));
    await xdotool(desktop, "key", "ctrl+a");
    await xdotool(desktop, "type", "--delay", "20", path);
    // Without the completion the dialog may have added (a folder's "/"
    // would open the folder rather than choose it).
    await xdotool(desktop, "key", "Delete");
    await xdotool(desktop, "key", "Return");
    // Typed again only when the dialog stays open well past the keys (a
    // second entry while it is closing would pick the file twice).
    await until("the dialog to close", async () => ((await open()) ? undefined : true), 5000, 100).catch(() => false);
  }
}

// Runs xdotool on the desktop's display; answers its output.
export function xdotool(desktop, ...args) {
  return new Promise((resolve, reject) =>
    execFile("xdotool", args, { env: { ...process.env, DISPLAY: desktop.display.name } }, (error, stdout) =>
      error ? reject(error) : resolve(stdout.trim()),
    ),
  );
}

// Where the page's top left corner is on the screen: the pointer is moved
// onto the window and the page says where it saw it.
async function pageOrigin(app, x, y) {
  await app.session.execute(`
    window.__vzPointer = null;
    document.addEventListener("mousemove", (e) => { window.__vzPointer = [e.screenX - e.clientX, e.screenY - e.clientY, e.clientX, e.clientY]; }, { once: true, capture: true });
    return true;`);
  await xdotool(app.desktop, "mousemove", String(x), String(y));
  const [, , clientX, clientY] = await waitWith(app, "the pointer in the page", "return window.__vzPointer;", [], 10000);
  return { left: x - clientX, top: y - clientY };
}

// A stand-in file manager (another X client, shown at the screen's top
// left) whose one button drags `files`; stop it when done.
export function startDragSource(desktop, files) {
  const program = process.env.VZ_DRAG_SOURCE;
  if (!program) throw new Error("VZ_DRAG_SOURCE names no drag source program");
  const env = { ...process.env, DISPLAY: desktop.display.name, ASAN_OPTIONS: "detect_leaks=0" };
  return new Child(program, ["0", "0", ...files], { env });
}

// Where the drag source's button is on the screen, once it is shown.
export async function dragSourceButton(desktop, source) {
  await until(`the drag source (${source.output.trim()})`, () => (source.output.includes("ready") ? true : undefined), 30000);
  const window = await until("the drag source's window", async () =>
    (await xdotool(desktop, "search", "--onlyvisible", "--name", "^Drag source$").catch(() => "")).split("\n")[0] || undefined);
  const geometry = await xdotool(desktop, "getwindowgeometry", "--shell", window);
  const value = (name) => Number(geometry.match(new RegExp(`^${name}=(\\d+)`, "m"))[1]);
  return { x: value("X") + Math.floor(value("WIDTH") / 2), y: value("Y") + Math.floor(value("HEIGHT") / 2) };
}

// Drags `files` from a stand-in file manager (another X client, shown at the
// screen's top left) onto the middle of the element matching `css`, through
// the X server's drag-and-drop protocol, the pointer moved by xdotool as a
// hand would. Answers how the source saw the drag end.
export async function dragFiles(app, css, files) {
  const desktop = app.desktop;
  const source = startDragSource(desktop, files);
  try {
    const from = await dragSourceButton(desktop, source);

    const box = await waitWith(app, css, `
      const r = document.querySelector(arguments[0])?.getBoundingClientRect();
      return r ? [r.left + r.width / 2, r.top + r.height / 2] : null;`, [css]);
    const origin = await pageOrigin(app, Math.round(from.x + 400), Math.round(from.y + 400));
    const to = { x: Math.round(origin.left + box[0]), y: Math.round(origin.top + box[1]) };
    await app.session.execute(`
      window.__vzDrag = { over: 0, drops: 0 };
      const target = document.querySelector(arguments[0]);
      target.addEventListener("dragover", () => { window.__vzDrag.over++; }, true);
      target.addEventListener("drop", () => { window.__vzDrag.drops++; }, true);
      return true;`, [css]);

    await xdotool(desktop, "mousemove", String(from.x), String(from.y));
    await xdotool(desktop, "mousedown", "1");
    // Past GTK's drag threshold in small steps, then across to the target.
    const steps = 24;
    for (let i = 1; i <= steps; i++) {
      const x = Math.round(from.x + ((to.x - from.x) * i) / steps);
      const y = Math.round(from.y + ((to.y - from.y) * i) / steps);
      await xdotool(desktop, "mousemove", String(x), String(y));
      await new Promise((resolve) => setTimeout(resolve, 30));
    }
    // Hovers until the page has seen the drag over its target (the target
    // has then answered that it takes the drop), then lets go.
    let nudge = 0;
    await until("the drag over the target", async () => {
      if ((await app.session.execute("return window.__vzDrag.over;")) > 1) return true;
      nudge = 1 - nudge;
      await xdotool(desktop, "mousemove", String(to.x + nudge), String(to.y));
      return undefined;
    }, 20000, 100);
    await xdotool(desktop, "mouseup", "1");
    return await until("the drag's end", () => source.output.split("\n").find((line) => line.startsWith("drag-")), 20000);
  } finally {
    await source.stop();
  }
}

// The fake engine's long reply of `size` bytes: paragraphs, every fifth
// block a list, every seventh a code block, cut to size with a marker last.
export function floodText(size) {
  const words = ("the build runs again while the tests check each pane and the chat keeps the newest part of " +
    "its reply in view as the engine writes").split(" ");
  const blocks = [];
  let length = 0;
  for (let number = 1; length < size; number++) {
    let block;
    if (number % 7 === 0) {
      block = "```\n" + Array.from({ length: 6 }, (_, i) => `value_${number}_${i} = compute(${i}, ${number})`).join("\n") + "\n```\n\n";
    } else if (number % 5 === 0) {
      block = Array.from({ length: 4 }, (_, i) => `- item ${number}.${i} with **bold** and \`code\`\n`).join("") + "\n";
    } else {
      const lines = Array.from({ length: 5 }, (_, i) => Array.from({ length: 13 }, (_, k) => words[(number + i + k) % words.length]).join(" "));
      block = `Part ${number}: ${lines.join("\n")}.\n\n`;
    }
    blocks.push(block);
    length += block.length;
  }
  const marker = "flood-done";
  return blocks.join("").slice(0, size - marker.length) + marker;
}
