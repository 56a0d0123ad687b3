// The notice of why the workspace is restored, in the real window, across
// real quits: none on the first start of a new data folder; after a quit
// that stopped a running chat turn (the fake `claude` midway through a
// reply), that chat says the quit stopped it, as a turn the user stops says
// so, and the notice has nothing to add; after a quit that stopped nothing,
// no notice either.

import assert from "node:assert/strict";
import { test } from "node:test";

import { answerDialog, painted } from "./support/agents.mjs";
import { feed, installFakeClaude, items, lastAssistant, newChat, openChatScreen, runOnChatScreen, waitWith } from "./support/chat.mjs";

let control;
// The program and its desktop; `run.app` is the program started last.
let run;

runOnChatScreen("restore_notice", (desktop) => (control = installFakeClaude(desktop)), (started) => (run = started));

// The summary as the core answers it, and the notice the window shows of
// it once it has had its answer and painted it (null for none).
async function shownNotice() {
  const summary = await run.app.invoke("get_restore_summary", { request: { supportedSchemaVersion: 2 } });
  assert.ok("ok" in summary, JSON.stringify(summary));
  await painted(run.app);
  const notice = await run.app.session.execute('return document.querySelector(".vz-restore-summary")?.textContent ?? null;');
  return { summary: summary.ok, notice };
}

// Quits as the user does, by closing the window (answering the question a
// running turn asks first), and ends the driver's session of the program.
async function closeWindow({ confirm }) {
  await run.app.click('.vz-window-button[aria-label="Close"]', 5000).catch(() => {});
  if (confirm) await answerDialog(run.desktop, "Are you sure you want to quit Velmora?", true, run.app);
  assert.equal(await run.app.exited(30000), true, run.desktop.programLog());
  await run.app.quit();
}

test("the first start of a new data folder shows no notice", async () => {
  const { summary, notice } = await shownNotice();
  assert.equal(summary.firstStart, true, JSON.stringify(summary));
  assert.equal(notice, null);
});

test("a turn the quit stopped says so in its chat at the next start, and the notice adds nothing", async () => {
  await openChatScreen(run.app);
  const threadId = await newChat(run.app, "A slow reply, please");
  await feed(control, "He");
  await lastAssistant(run.app, "He");
  await closeWindow({ confirm: true });

  run.app = await run.desktop.launch();
  await run.app.ready();
  const { summary, notice } = await shownNotice();
  assert.deepEqual(summary.reason, { kind: "quit" });
  assert.equal(notice, null);
  await openChatScreen(run.app);
  await run.app.click(`.vz-chat-history-row[data-chat-id="${threadId}"] .vz-chat-history-open`);
  await waitWith(run.app, "the stopped chat", `return [...document.querySelectorAll(".vz-chat-view .vz-chat-item")]
    .some((e) => e.textContent.includes("Stopped when Velmora quit.")) || null;`);
  assert.deepEqual((await items(run.app)).slice(-2), [
    ["assistant", "He"],
    ["note", "Stopped when Velmora quit."],
  ]);
});

test("a quit that stopped nothing shows no notice at the next start", async () => {
  await closeWindow({ confirm: false });
  run.app = await run.desktop.launch();
  await run.app.ready();
  const { summary, notice } = await shownNotice();
  assert.deepEqual(summary.reason, { kind: "quit" });
  assert.equal(notice, null);
});
