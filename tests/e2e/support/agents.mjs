// The Agents screen of the real program as the end-to-end tests drive it:
// Agents created from the form, the rail read top to bottom, moves by key
// and by a real pointer drag, the native deletion dialog answered through
// xdotool, and the start and quit of the program on that screen.

import { execFile } from "node:child_process";
import { after, before } from "node:test";

import { clickNamed, type, waitWith } from "./chat.mjs";
import { Desktop } from "./desktop.mjs";
import { isRunning, until } from "./processes.mjs";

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
    `return [...document.querySelectorAll('[aria-label="Agents"] > li')].find((row) =>
       row.querySelector(".vz-agents-rail-name").textContent === arguments[0])?.querySelector(".vz-agents-rail-item") ?? null;`,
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
  await app.session.call("POST", "/actions", {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", origin: origin(from), x: 0, y: 0 },
          { type: "pointerDown", button: 0 },
          { type: "pointerMove", origin: origin(from), x: 0, y: -8, duration: 50 },
          { type: "pointerMove", origin: origin(to), x: -4, y: -4, duration: 100 },
          { type: "pointerMove", origin: origin(to), x: -2, y: -6, duration: 50 },
          { type: "pointerUp", button: 0 },
        ],
      },
    ],
  });
  await app.session.call("DELETE", "/actions");
}

export async function dragAgent(app, name, ontoName) {
  await drag(app, await railButton(app, name), await railButton(app, ontoName));
}

// Runs xdotool on the test's display; answers its output.
export function xdotool(desktop, ...args) {
  return new Promise((resolve, reject) =>
    execFile("xdotool", args, { env: { ...process.env, DISPLAY: desktop.display.name } }, (error, stdout) =>
      error ? reject(error) : resolve(stdout.trim()),
    ),
  );
}

// Answers the native dialog whose title starts with `title`: Escape
// cancels it; confirming clicks its last button (the confirmation).
export async function answerDialog(desktop, title, confirm) {
  const find = async () => (await xdotool(desktop, "search", "--onlyvisible", "--name", `^${title}`).catch(() => "")).split("\n")[0];
  const dialog = await until(`the dialog ${title}`, async () => (await find()) || undefined, 30000, 100);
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
