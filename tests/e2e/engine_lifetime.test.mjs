// Agent programs end with the real program when it is killed: a task run
// and a routine run each start a stand-in `claude` that runs a tool in its
// own session (a job that writes into its folder a few seconds later, as a
// build or an edit would); the program is then killed with SIGKILL, as a
// crash ends it. Neither engine nor tool is left, and the task's worktree
// and the routine's folder stay as they were.

import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";
import { isRunning, until } from "./support/processes.mjs";
import { storeGitWorkspace } from "./support/workspace.mjs";

const kWorkspace = "0190c4f2-5a3b-4c1d-8e9f-00000000c131";
// How long a tool left running has, once told to, to write its file.
const kToolWriteSeconds = 2;

let desktop;
let app;
let builderId;
let writerId;

// A stand-in `claude` that answers its version, and otherwise starts a tool
// that writes "late.txt" into its folder once the test puts "go" into the
// home folder (after the program died, however long the start took on a
// loaded machine), records both processes and its folder in record/, and
// runs on until it is ended.
function installLingeringClaude() {
  const bin = join(desktop.home, ".local", "bin");
  const record = join(desktop.home, "record");
  mkdirSync(bin, { recursive: true });
  mkdirSync(record, { recursive: true });
  writeFileSync(
    join(bin, "claude"),
    `#!/bin/sh
case "$1" in --version|-v) echo "2.0.0 (Claude Code)"; exit 0;; esac
( while [ ! -e '${join(desktop.home, "go")}' ]; do sleep 0.2; done; echo late > "$PWD/late.txt" ) &
tool=$!
printf '%s %s\\n' "$tool" "$PWD" > '${record}'/engine-$$.tmp
mv '${record}'/engine-$$.tmp '${record}'/engine-$$
exec sleep 600
`,
  );
  chmodSync(join(bin, "claude"), 0o755);
}

// Gone, or a zombie that whoever adopted it has not reaped yet.
function ended(pid) {
  if (!isRunning(pid)) return true;
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) === "Z";
  } catch {
    return true;
  }
}

// Every engine the stand-in recorded: its pid, its tool's pid and its folder.
function engines() {
  const record = join(desktop.home, "record");
  return readdirSync(record)
    .filter((name) => /^engine-\d+$/.test(name))
    .map((name) => {
      const [tool, ...folder] = readFileSync(join(record, name), "utf8").trim().split(" ");
      return { engine: Number(name.slice("engine-".length)), tool: Number(tool), folder: folder.join(" ") };
    });
}

async function ok(command, args) {
  const answer = await app.invoke(command, args);
  assert.ok(answer.ok, `${command}: ${JSON.stringify(answer.error)}`);
  return answer.ok;
}

before(async () => {
  desktop = await Desktop.start("engine_lifetime");
  installLingeringClaude();
  const first = await desktop.launch();
  await first.ready();
  // An Agent has one turn at a time: one works the task, one runs the routine.
  const made = [];
  for (const [name, purpose] of [["Builder", "Works on tasks."], ["Digest writer", "Writes the morning digest."]]) {
    const answer = await first.invoke("create_agent", {
      request: { supportedSchemaVersion: 1, name, engine: "claude-code", purpose, confirmedByBuilder: true },
    });
    assert.ok(answer.ok, JSON.stringify(answer));
    made.push(answer.ok.id);
  }
  [builderId, writerId] = made;
  await first.quit();
  storeGitWorkspace(desktop, kWorkspace, "harbor");
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode) console.log(desktop?.programLog().split("\n").slice(-80).join("\n"));
  for (const { engine, tool } of desktop ? engines() : []) {
    for (const pid of [engine, tool]) if (!ended(pid)) process.kill(pid, "SIGKILL");
  }
  await app?.quit();
  await desktop?.stop();
});

async function startTaskRun() {
  const saved = await ok("ticket_call", {
    request: { tool: "save_issue", arguments: { idempotencyKey: "lifetime-1", title: "Tidy the harbor" } },
  });
  await ok("task_execute", {
    request: { taskId: saved.id, workspaceId: kWorkspace, agentId: builderId, receipt: globalThis.crypto.randomUUID(), newProject: false },
  });
}

async function startRoutineRun() {
  const listed = await ok("list_routines", { request: { supportedSchemaVersion: 1 } });
  const created = await ok("create_routine", {
    request: {
      supportedSchemaVersion: 1,
      agentId: writerId,
      expectedRevision: listed.agentRevisions.find((entry) => entry.agentId === writerId).revision,
      draft: { name: "Digest", prompt: "Sum up the inbox.", cadence: { kind: "interval", seconds: 3600 } },
    },
  });
  const again = await ok("list_routines", { request: { supportedSchemaVersion: 1 } });
  await ok("run_routine_now", {
    request: {
      supportedSchemaVersion: 1,
      agentId: writerId,
      routineId: created.routines[0].id,
      expectedRevision: again.agentRevisions.find((entry) => entry.agentId === writerId).revision,
      requestId: globalThis.crypto.randomUUID(),
    },
  });
}

test("a killed program leaves no engine and no tool of a task run or a routine run", async () => {
  await startTaskRun();
  await startRoutineRun();
  const started = await until("both engines and their tools", () => (engines().length >= 2 ? engines() : undefined), 60000).catch(
    (error) => assert.fail(`${error.message}; started: ${JSON.stringify(engines())}`),
  );
  for (const { engine, tool } of started) assert.ok(isRunning(engine) && isRunning(tool), JSON.stringify(started));
  await app.screenshot("runs-started");

  process.kill(app.pid, "SIGKILL");
  await until("the engines and their tools to end", () =>
    started.every(({ engine, tool }) => ended(engine) && ended(tool)) ? true : undefined, 5000,
  ).catch(() => assert.fail(`still running: ${JSON.stringify(started.filter((e) => !ended(e.engine) || !ended(e.tool)))}`));

  // A tool still running anywhere would write now.
  writeFileSync(join(desktop.home, "go"), "");
  await new Promise((resolve) => setTimeout(resolve, kToolWriteSeconds * 1000));
  for (const { folder } of started) assert.equal(existsSync(join(folder, "late.txt")), false, `${folder} changed after the program died`);
});
