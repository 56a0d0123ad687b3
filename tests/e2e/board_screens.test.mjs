// The ticket board from the screens of the real window, with the task
// stand-in as `claude` on the program's search path and one stored git
// workspace: a task made and edited on the board, an edit made meanwhile
// refused with the store's sentence, an MCP client started from the
// configuration the screen showed editing the task, a run that reaches
// "Done" with its result comment (one run for a double click), a
// second run started and stopped, and a new task's delegate, due date,
// links and a threaded reply edited on its detail. The run that reached
// "Done" is filed in the notification centre's stored inbox; the stopped
// one is not.
// Commands served: ticket_snapshot, ticket_call, ticket_history, ticket_connect,
// task_execution_snapshot, task_validate_selection, task_execute,
// task_control, notifications_snapshot.

import assert from "node:assert/strict";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { after, before, test } from "node:test";

import { clickNamed, type, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { isRunning, until } from "./support/processes.mjs";
import { sql, storeGitWorkspace } from "./support/workspace.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const kEngine = resolve(here, "../fixtures/fake_engines/task_engine.py");
const kSdk = resolve(here, "../support/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/client");
const kWorkspace = "0190c4f2-5a3b-4c1d-8e9f-00000000b121";
const kConflict = "This record changed. Reload before saving your edits.";

let desktop;
let app;

// The task stand-in as `claude`, keeping what it was given in record/.
function installTaskClaude() {
  const bin = join(desktop.home, ".local", "bin");
  const record = join(desktop.home, "record");
  mkdirSync(bin, { recursive: true });
  mkdirSync(record, { recursive: true });
  const program = join(bin, "claude");
  writeFileSync(program, `#!/bin/sh\nexec /usr/bin/python3 '${kEngine}' '${record}' claude "$@"\n`);
  chmodSync(program, 0o755);
}

before(async () => {
  desktop = await Desktop.start("board_screens");
  installTaskClaude();
  const first = await desktop.launch();
  await first.ready();
  const made = await first.invoke("create_agent", {
    request: { supportedSchemaVersion: 1, name: "Builder", engine: "claude-code", purpose: "Works on tasks.", confirmedByBuilder: true },
  });
  assert.ok(made.ok, JSON.stringify(made));
  await first.quit();
  storeGitWorkspace(desktop, kWorkspace, "harbor");
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode || (app && !isRunning(app.pid))) console.log(desktop?.programLog().split("\n").slice(-120).join("\n"));
  await app?.quit();
  await desktop?.stop();
});

async function board() {
  const read = await app.invoke("ticket_snapshot", {});
  assert.ok(read.ok, JSON.stringify(read));
  return read.ok;
}

const detail = (id) => `[aria-label="Task ${id}"]`;

// The centre's record of the task run `runId`, once it has one.
function taskRecord(runId) {
  return until(`the inbox record of run ${runId}`, async () => {
    const view = await app.invoke("notifications_snapshot", { request: { supportedSchemaVersion: 1 } });
    assert.ok(view.ok, JSON.stringify(view));
    return view.ok.records.find((record) => record.runId === runId);
  });
}

// The run ids the stored inbox holds, read from the database as the next
// start would read them.
function storedRunIds() {
  const text = sql(desktop, "SELECT document_json FROM documents WHERE key = 'notification-archive';").trim();
  return text === "" ? [] : JSON.parse(text).records.map((record) => record.runID);
}

function waitField(id, css, value) {
  return waitWith(app, `${css} of ${id} showing ${value}`, `return document.querySelector(arguments[0])?.value === arguments[1] || null;`, [
    `${detail(id)} ${css}`,
    value,
  ]);
}

function waitText(css, pattern, what) {
  return waitWith(
    app,
    what,
    `const text = [...document.querySelectorAll(arguments[0])].map((e) => e.textContent).join("\\n");
     return new RegExp(arguments[1], "m").test(text) ? text : null;`,
    [css, pattern],
    120000,
  );
}

async function createTask(title, description = "") {
  await clickNamed(app, ".vz-board-head button", "New task");
  await type(app, 'form[aria-label="New task"] input', title);
  if (description !== "") await type(app, 'form[aria-label="New task"] textarea', description);
  await clickNamed(app, 'form[aria-label="New task"] button', "Create task");
}

async function mcpClient(configuration) {
  const { Client } = await import(pathToFileURL(join(kSdk, "index.js")).href);
  const { StdioClientTransport } = await import(pathToFileURL(join(kSdk, "stdio.js")).href);
  const server = configuration.mcpServers["velmora-tickets"];
  const client = new Client({ name: "board-e2e", version: "1.0.0" });
  await client.connect(new StdioClientTransport({ command: server.command, args: server.args, stderr: "ignore" }));
  return client;
}

test("a task made, edited and refused on a stale revision, then edited by an MCP client from the shown configuration", async () => {
  await clickNamed(app, ".vz-rail-item", "Tickets");
  await createTask("Write the notes");
  await waitField("ZTH-1", 'form[aria-label="Task fields"] input', "Write the notes");
  await type(app, `${detail("ZTH-1")} form[aria-label="Task fields"] input`, "Write the release notes");
  await clickNamed(app, `${detail("ZTH-1")} form[aria-label="Task fields"] button`, "Save");
  await waitText('[aria-label="Backlog"] .vz-board-card-title', "^Write the release notes$", "the edited card");
  let task = (await board()).issues[0];
  assert.equal(task.title, "Write the release notes");

  // Changed elsewhere while the screen still shows the older revision.
  const elsewhere = await app.invoke("ticket_call", {
    request: { tool: "save_issue", arguments: { id: "ZTH-1", expectedRevision: task.revision, title: "Notes, changed elsewhere", idempotencyKey: "e2e-elsewhere" } },
  });
  assert.ok(elsewhere.ok, JSON.stringify(elsewhere));
  await type(app, `${detail("ZTH-1")} form[aria-label="Task fields"] textarea`, "Every change since the last release.");
  await clickNamed(app, `${detail("ZTH-1")} form[aria-label="Task fields"] button`, "Save");
  await waitText(`${detail("ZTH-1")} [role=alert]`, kConflict, "the conflict's sentence");
  await waitField("ZTH-1", 'form[aria-label="Task fields"] input', "Notes, changed elsewhere");
  await app.screenshot("conflict");

  await clickNamed(app, ".vz-board-head button", "Connections");
  await type(app, 'form[aria-label="New connection"] input', "End-to-end agent");
  await clickNamed(app, 'form[aria-label="New connection"] button', "Create connection");
  const shown = await waitWith(app, "the client configuration", 'return document.querySelector(\'[aria-label="Client configuration"]\')?.textContent ?? null;');
  const client = await mcpClient(JSON.parse(shown));
  try {
    const read = await client.callTool({ name: "get_issue", arguments: { id: "ZTH-1" } });
    task = read.structuredContent;
    const saved = await client.callTool({
      name: "save_issue",
      arguments: { id: "ZTH-1", expectedRevision: task.revision, description: "Written by the agent.", idempotencyKey: "e2e-agent" },
    });
    assert.notEqual(saved.isError, true, JSON.stringify(saved));
  } finally {
    await client.close();
  }
  assert.equal((await board()).issues[0].description, "Written by the agent.");
  // The screen shows the change after its next read.
  await clickNamed(app, ".vz-board-head button", "Reload");
  await clickNamed(app, '[aria-label="Backlog"] .vz-board-card', "ZTH-1Notes, changed elsewhere");
  await waitField("ZTH-1", 'form[aria-label="Task fields"] textarea', "Written by the agent.");
});

test("a run started twice from one dialog reaches Done with its result comment, and a second run stops", async () => {
  await clickNamed(app, `${detail("ZTH-1")} button`, "Run…");
  await waitWith(app, "Start enabled", `return document.querySelector('[role=dialog] button')?.textContent === "Start" &&
    !document.querySelector('[role=dialog] button').disabled || null;`);
  const start = Object.values(await app.session.execute("return document.querySelector('[role=dialog] button');"))[0];
  await app.session.doubleClick(start);
  await waitText('[aria-label="Done"] .vz-board-card-title', "^Notes, changed elsewhere$", "the task in Done");
  await waitText(`${detail("ZTH-1")} [aria-label="Latest run"]`, "Succeeded", "the succeeded run");
  await waitText(`${detail("ZTH-1")} [aria-label="Comments"] li`, "Wrote task-output.txt", "the result comment");
  const runs = await app.invoke("task_execution_snapshot", {});
  const done = runs.ok.runs.filter((run) => run.taskId === "ZTH-1");
  assert.equal(done.length, 1, JSON.stringify(runs.ok.runs));
  const filed = await taskRecord(done[0].id);
  assert.deepEqual(filed.target, { source: "task", id: done[0].id });
  assert.deepEqual(filed.kind, { kind: "settled", outcome: "completed" });
  assert.ok(storedRunIds().includes(done[0].id), "the record is in the stored inbox");
  await app.screenshot("done");

  const id = `ZTH-${(await board()).nextNumber}`;
  await createTask("Hold on", "hold-until-stopped");
  await waitField(id, 'form[aria-label="Task fields"] input', "Hold on");
  await clickNamed(app, `${detail(id)} button`, "Run…");
  await waitWith(app, "Start enabled", `return document.querySelector('[role=dialog] button')?.disabled === false || null;`);
  await clickNamed(app, "[role=dialog] button", "Start");
  await waitText(`${detail(id)} [aria-label="Latest run"]`, "Running", "the second run under way");
  await clickNamed(app, `${detail(id)} [aria-label="Latest run"] button`, "Stop");
  await waitText(`${detail(id)} [aria-label="Latest run"]`, "Stopped", "the stopped run");
  const stopped = (await app.invoke("task_execution_snapshot", {})).ok.runs.find((run) => run.taskId === id);
  // A run the user stopped is not filed.
  const inbox = await app.invoke("notifications_snapshot", { request: { supportedSchemaVersion: 1 } });
  assert.equal(inbox.ok.records.filter((record) => record.runId === stopped.id).length, 0);
  await app.screenshot("stopped");
});

// Clicks like clickNamed, once the element is scrolled into the middle of
// the detail (a long detail scrolls on its own).
async function clickShown(css, name) {
  await waitWith(app, `${css} named ${name} in view`, `const found = [...document.querySelectorAll(arguments[0])]
    .find((e) => (e.getAttribute("aria-label") ?? e.textContent.trim()) === arguments[1]);
    found?.scrollIntoView({ block: "center" });
    return found ? true : null;`, [css, name]);
  await clickNamed(app, css, name);
}

async function link(id, kind, other) {
  await app.click(`${detail(id)} select[aria-label="Link kind"] option[value="${kind}"]`);
  await type(app, `${detail(id)} input[aria-label="Linked task"]`, other);
  await clickShown(`${detail(id)} button`, "Link");
}

test("a new task's delegate, due date, links and a reply in a comment's thread, edited on its detail", async () => {
  const hold = (await board()).issues.find((task) => task.title === "Hold on").id;
  const id = `ZTH-${(await board()).nextNumber}`;
  await createTask("Follow up");
  await waitField(id, 'input[name="title"]', "Follow up");
  await type(app, `${detail(id)} input[name="delegate"]`, "Builder");
  await type(app, `${detail(id)} input[name="dueDate"]`, "2027-03-01");
  await clickNamed(app, `${detail(id)} form[aria-label="Task fields"] button`, "Save");
  await waitField(id, 'input[name="dueDate"]', "2027-03-01");
  const find = async (wanted) => (await board()).issues.find((task) => task.id === wanted);
  assert.deepEqual([(await find(id)).delegate, (await find(id)).dueDate], ["Builder", "2027-03-01"]);

  await link(id, "parent", hold);
  await waitText(`${detail(id)} [role=group][aria-label="Parent"]`, `${hold} Hold on`, "the parent link");
  await link(id, "blockedBy", "zth-1");
  await waitText(`${detail(id)} [role=group][aria-label="Blocked by"]`, "ZTH-1 Notes, changed elsewhere", "the blocking task");
  assert.ok((await find("ZTH-1")).blocks.includes(id));
  await clickShown(`${detail(id)} button`, "Unlink ZTH-1 from Blocked by");
  await waitWith(app, "the blocking link gone", `return document.querySelector(arguments[0]) ? null : true;`, [
    `${detail(id)} [role=group][aria-label="Blocked by"]`,
  ]);
  assert.ok(!(await find("ZTH-1")).blocks.includes(id));

  await type(app, `${detail(id)} [aria-label="Comments"] textarea`, "Which branch?");
  await clickShown(`${detail(id)} [aria-label="Comments"] button`, "Comment");
  await clickShown(`${detail(id)} [aria-label="Comments"] button`, "Reply");
  await type(app, `${detail(id)} .vz-board-thread textarea`, "The main one.");
  await clickShown(`${detail(id)} .vz-board-thread button`, "Send reply");
  await waitText(`${detail(id)} [aria-label="Replies to You"]`, "The main one\\.", "the reply in its thread");
  const comments = (await board()).comments.filter((comment) => comment.issueId === id);
  const root = comments.find((comment) => comment.body === "Which branch?");
  assert.equal(comments.find((comment) => comment.body === "The main one.").parentId, root.id);
  await app.screenshot("links");

  await clickShown(`${detail(id)} [role=group][aria-label="Parent"] button`, `${hold} Hold on`);
  await waitText(`${detail(hold)} [role=group][aria-label="Subtasks"]`, `${id} Follow up`, "the new subtask on its parent");
});
