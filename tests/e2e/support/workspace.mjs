// Workspaces and terminal panes of the real program, as the end-to-end tests
// drive them: a workspace row stored before a start, the rail, the pane
// area, and the text the terminal screens show.

import { execFileSync } from "node:child_process";
import { createWriteStream, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { Keys } from "./webdriver.mjs";

export function database(desktop) {
  return join(desktop.dataFolder, "velmora-zenth.sqlite3");
}

// Runs SQL on the stored database (while the program is not running, or
// for reading only).
export function sql(desktop, statement) {
  return execFileSync("sqlite3", [database(desktop), statement], { encoding: "utf8" });
}

// Stores a workspace over a new folder of the test's home; the program
// must have run once (it makes the database).
export function storeWorkspace(desktop, id, name) {
  const root = join(desktop.home, "projects", name);
  mkdirSync(root, { recursive: true });
  sql(
    desktop,
    `INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms)
     VALUES ('${id}', '${name}', '${root}', 1, 2);`,
  );
  return root;
}

// The same over a git repository of one commit, "README.md" on "main".
export function storeGitWorkspace(desktop, id, name) {
  const root = storeWorkspace(desktop, id, name);
  const git = (...args) => execFileSync("git", ["-C", root, "-c", "user.name=Test", "-c", "user.email=t@example.com", ...args]);
  git("init", "-q", "-b", "main");
  writeFileSync(join(root, "README.md"), `# ${name}\n`);
  git("add", "README.md");
  git("commit", "-q", "-m", "First");
  return root;
}

// Runs the program once to make its database, then stores the workspace.
export async function storeWorkspaceAfterFirstRun(desktop, id, name) {
  const first = await desktop.launch();
  await first.ready();
  await first.quit();
  return storeWorkspace(desktop, id, name);
}

// The stored pane layout of a workspace, or null.
export function storedLayout(desktop, id) {
  const text = sql(desktop, `SELECT document_json FROM documents WHERE key = 'workspace-layout:${id}';`).trim();
  return text === "" ? null : JSON.parse(text);
}

// Opens the workspace from the rail and waits for its pane area.
export async function openWorkspace(app, id) {
  await app.click(`[data-workspace-id="${id}"] .vz-rail-item`);
  await app.waitFor("the workspace", "return document.querySelector('.vz-workspace') ? true : null;");
}

// The terminal panes on the page: session, phase, and the text of their
// screens, one string per row (trailing blanks cut).
export const kPanes = `return [...document.querySelectorAll(".vz-terminal")].map((pane) => ({
  session: pane.dataset.sessionId,
  phase: pane.dataset.phase,
  focused: pane.dataset.focused !== undefined,
  ended: pane.querySelector(".vz-terminal-ended span")?.textContent ?? null,
  rows: [...pane.querySelectorAll(".xterm-rows > div")].map((row) => row.textContent.replace(/\\s+$/, "")),
}));`;

export function panes(app) {
  return app.session.execute(kPanes);
}

// Waits until pane `index` shows a row for which `test` (a page-side
// regular expression source) matches; answers that pane.
export function waitForRow(app, index, pattern, what, limitMs = 60000) {
  return app.waitFor(
    what ?? `a row matching ${pattern}`,
    `const pane = (() => { ${kPanes} })()[${index}];
     return pane && pane.rows.some((row) => new RegExp(${JSON.stringify(pattern)}).test(row)) ? pane : null;`,
    limitMs,
  );
}

export function waitForPhase(app, index, phase, limitMs = 60000) {
  return app.waitFor(
    `pane ${index} ${phase}`,
    `const pane = (() => { ${kPanes} })()[${index}]; return pane?.phase === ${JSON.stringify(phase)} ? pane : null;`,
    limitMs,
  );
}

// Types into the focused terminal through the keyboard, as a user does.
export async function type(app, text) {
  const actions = [];
  for (const char of text) actions.push({ type: "keyDown", value: char }, { type: "keyUp", value: char });
  await app.session.call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  await app.session.call("DELETE", "/actions");
}

export const kEnter = "\uE007";

export async function runLine(app, line) {
  await type(app, line);
  await type(app, kEnter);
}

// Whether the build serves `command`: a command without a body answers
// "unavailable" (before reading its request), and one outside the window's
// list is refused.
export async function served(app, command) {
  const answer = await app.invoke(command, { request: {} });
  const refused = answer.error?.message === "This request is not allowed from this surface.";
  return !(refused || answer.error?.code === "unavailable");
}

// Starts the program and waits for its first screen. When the build does
// not serve one of `commands` yet, quits it, skips test `t` saying which,
// and answers null.
export async function launchServing(desktop, t, commands) {
  const app = await desktop.launch();
  await app.ready();
  for (const command of commands) {
    if (!(await served(app, command))) {
      await app.quit();
      t.skip(`this build does not serve ${command} yet`);
      return null;
    }
  }
  return app;
}

// Opens workspace `id`, a new tab in it, and waits for its terminal, the
// first pane, to run.
export async function openNewTerminal(app, id) {
  await openWorkspace(app, id);
  await app.click('[data-action="newTab"]');
  await waitForPhase(app, 0, "running");
}

// The pid the terminal host wrote into its record, or null.
export function hostPid(desktop) {
  try {
    const record = JSON.parse(readFileSync(join(desktop.dataFolder, "pty-host", "host.json"), "utf8"));
    return typeof record.pid === "number" ? record.pid : null;
  } catch {
    return null;
  }
}

// The visible rows of a host-held terminal as the terminal host's last
// checkpoint of its screen draws them (trailing blanks cut), with the size
// and the output count it was taken at; null before the first checkpoint.
// The checkpoint's screen is output that redraws the screen: after any
// scrollback it clears the screen, then places each row and writes its
// cells, blanks as moves of the cursor, with attributes and modes between.
export function hostScreen(desktop, sessionId) {
  let record;
  try {
    record = JSON.parse(readFileSync(join(desktop.dataFolder, "pty-host", "pty-sessions", sessionId, "checkpoint.json"), "utf8"));
  } catch {
    return null;
  }
  const screen = Buffer.from(record.screen, "base64").toString("utf8");
  const clear = "\x1b[H\x1b[2J";
  const state = screen.slice(screen.lastIndexOf(clear) + clear.length);
  const cells = Array.from({ length: record.rows }, () => []);
  let row = 0;
  let column = 0;
  for (let at = 0; at < state.length; ) {
    if (state[at] === "\x1b") {
      const csi = /^\x1b\[([?\d;]*)([@-~])/.exec(state.slice(at, at + 64));
      if (csi === null) {
        at += 2;
        continue;
      }
      const [first = 0, second = 0] = csi[1].split(";").map(Number);
      if (csi[2] === "H") [row, column] = [Math.max(first, 1) - 1, Math.max(second, 1) - 1];
      if (csi[2] === "C") column += Math.max(first, 1);
      at += csi[0].length;
      continue;
    }
    const char = String.fromCodePoint(state.codePointAt(at));
    if (cells[row]) cells[row][column] = char;
    column += 1;
    at += char.length;
  }
  const rows = cells.map((line) => Array.from(line, (char) => char ?? " ").join("").replace(/\s+$/, ""));
  return { columns: record.cols, rows, seq: record.seq };
}

export { Keys };

export const kBigFileBytes = 64 * 1024 * 1024;

// A file of about 64 MiB: numbered 80-byte lines, the last "line 00838859 x…".
export async function writeBigFile(path) {
  const out = createWriteStream(path);
  const lines = Math.floor(kBigFileBytes / 80);
  for (let start = 0; start < lines; start += 8192) {
    let chunk = "";
    for (let i = start; i < Math.min(start + 8192, lines); i++) chunk += `line ${String(i).padStart(8, "0")} `.padEnd(79, "x") + "\n";
    if (!out.write(chunk)) await new Promise((resolve) => out.once("drain", resolve));
  }
  await new Promise((resolve, reject) => out.end((error) => (error ? reject(error) : resolve())));
  return lines * 80;
}

// Stores `copies` copies of the stored chat `sourceId` behind the program,
// titled `${title} 1` … and each a millisecond newer than the last.
export function copyChat(desktop, sourceId, copies, title) {
  return sql(desktop, `
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${copies})
    INSERT INTO chat_threads (id, profile_id, updated_at_unix_ms, payload)
    SELECT printf('0190c4f2-0000-4000-8000-%012d', i), profile_id, updated_at_unix_ms + i,
           CAST(json_set(CAST(payload AS TEXT), '$.id', printf('0190c4f2-0000-4000-8000-%012d', i), '$.title', '${title} ' || i,
                         '$.updatedAtUnixMs', updated_at_unix_ms + i) AS BLOB)
    FROM chat_threads, n WHERE id = '${sourceId}';`);
}
