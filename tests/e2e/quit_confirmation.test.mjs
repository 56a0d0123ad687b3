// Closing the window while work runs asks first, in the native dialog,
// whose text the test reads through the session's accessibility bus: a chat
// turn that runs counts as one agent, and two terminal tabs opened with
// keeping terminals running off (the default) count as two terminals.
// Cancelling keeps the program and its work; confirming quits, and the next
// start tells the window and the resume prompt that the last run was quit.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { answerDialog } from "./support/agents.mjs";
import { feed, installFakeClaude, lastAssistant, newChat, openChatScreen, turnEnded } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { isRunning, until } from "./support/processes.mjs";
import { openWorkspace, panes, storeWorkspaceAfterFirstRun, waitForPhase } from "./support/workspace.mjs";

const kTitle = "Are you sure you want to quit Velmora?";
const kWorkspaceId = "6a1d2f3e-4b5c-4d7e-8f90-a1b2c3d4e5f6";
const reader = join(dirname(fileURLToPath(import.meta.url)), "support", "dialog_texts.py");

let desktop;
let app;
let control;

before(async () => {
  desktop = await Desktop.start("quit_confirmation");
  control = installFakeClaude(desktop);
  await storeWorkspaceAfterFirstRun(desktop, kWorkspaceId, "harbour");
  // The accessibility bus is started on demand; started by a reader before
  // the program, it is there when the program registers, which under load
  // otherwise gives up before the bus answers and leaves its dialogs unseen.
  await until("the accessibility bus", () => readDialogs().then((read) => (read.ok ? true : undefined)), 60000, 500);
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode || (app && !isRunning(app.pid))) console.log(desktop?.programLog().split("\n").slice(-120).join("\n"));
  await app?.quit();
  await desktop?.stop();
});

// The reader's answer: whether it reached the accessibility bus, and the
// texts of the message dialogs the program shows, one list per dialog.
function readDialogs() {
  const env = { ...process.env, DISPLAY: desktop.display.name, DBUS_SESSION_BUS_ADDRESS: desktop.bus };
  return new Promise((resolve) =>
    execFile("/usr/bin/python3", [reader], { env }, (error, stdout) =>
      resolve(error ? { ok: false, dialogs: [] } : { ok: true, dialogs: JSON.parse(stdout) }),
    ),
  );
}

async function dialogTexts() {
  return (await readDialogs()).dialogs;
}

// Closes the window and answers the question the dialog asks.
async function closeAndRead() {
  await app.click('.vz-window-button[aria-label="Close"]', 5000).catch(() => {});
  const texts = await until("the quit dialog's text", async () => {
    const shown = (await dialogTexts()).find((labels) => labels.some((label) => label.includes("still running")));
    return shown?.find((label) => label.includes("still running"));
    // Reading the accessibility tree is slow on a loaded machine.
  }, 90000, 250);
  await app.screenshot("quit-dialog").catch(() => {});
  return texts;
}

test("a running chat turn makes the quit ask about one agent", async () => {
  await openChatScreen(app);
  await newChat(app, "slow reply, please");
  await feed(control, "Still thinking about it.");
  await lastAssistant(app, "Still thinking about it.");
  assert.equal(await closeAndRead(), "1 agent is still running. Quitting Velmora stops it.");
  await answerDialog(desktop, kTitle, false, app);
  assert.ok(isRunning(app.pid), "cancelling keeps the program");
  await feed(control, "END");
  await turnEnded(app);
});

test("two terminal tabs with keeping terminals running off make it ask about two terminals", async () => {
  await openWorkspace(app, kWorkspaceId);
  for (let index = 0; index < 2; ++index) {
    await app.click(".vz-tab-new");
    await app.waitFor(`terminal ${index + 1}`, `return document.querySelectorAll('.vz-terminal').length === ${index + 1} || null;`);
    await waitForPhase(app, index, "running");
  }
  assert.equal((await panes(app)).length, 2);
  assert.equal(await closeAndRead(), "2 terminals are still running. Quitting Velmora stops them.");
  await answerDialog(desktop, kTitle, true, app);
  assert.equal(await app.exited(30000), true, desktop.programLog());
  // The driver's session outlives the program: ended, the next start opens one.
  await app.quit();
  app = null;
});

test("the next start says the last run was quit, with its terminals ended", async () => {
  app = await desktop.launch();
  await app.ready();
  const summary = await app.invoke("get_restore_summary", { request: { supportedSchemaVersion: 2 } });
  // The two tabs ran inside the program: they ended with it.
  assert.deepEqual(summary, {
    ok: {
      schemaVersion: 2,
      reason: { kind: "quit" },
      sessionsEnded: true,
      agentsKeptRunning: 0,
      interruptedTaskAttempts: null,
    },
  });
  const prompt = await app.invoke("resume_prompt_get", { request: { schemaVersion: 1 } });
  assert.equal(prompt.ok?.reason, "endedSessions", JSON.stringify(prompt));
  const again = await app.invoke("get_restore_summary", { request: { supportedSchemaVersion: 2 } });
  assert.deepEqual(again, summary, "the summary is kept for the whole run");
});
