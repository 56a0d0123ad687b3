// The bell in the real window: a fake `claude` in a Claude Code seat asks
// for permission through its Notification hook while the user is on
// another screen; the bell's count rises, the inbox lists the question, and
// a click on it opens the terminal that asks, the count falling again.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { installAgentClaude, launchClaudeSeat, tellAgentClaude } from "./support/agents.mjs";
import { Desktop } from "./support/desktop.mjs";
import { isRunning } from "./support/processes.mjs";
import { runLine, storeWorkspaceAfterFirstRun, waitForRow } from "./support/workspace.mjs";

const kWorkspaceId = "8b3e2d1c-6f4a-4c59-9e07-2a1b3c4d5e6f";
const kBell = '.vz-bell > button';

let desktop;
let control;
let app;

before(async () => {
  desktop = await Desktop.start("notification_inbox");
  control = installAgentClaude(desktop);
  await storeWorkspaceAfterFirstRun(desktop, kWorkspaceId, "harbor");
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode || (app && !isRunning(app.pid))) console.log(desktop?.programLog().split("\n").slice(-120).join("\n"));
  await app?.quit();
  await desktop?.stop();
});

const bellLabel = () => app.session.execute(`return document.querySelector(${JSON.stringify(kBell)})?.getAttribute("aria-label") ?? null;`);

test("a question of an agent off screen rings the bell, and its record opens the terminal", async () => {
  await launchClaudeSeat(app, kWorkspaceId);
  await waitForRow(app, 0, "fake claude code ready: .*--settings");
  await app.click(".vz-terminal");
  await runLine(app, "ask permission when told");
  await waitForRow(app, 0, "claude heard: ask permission when told");
  assert.equal(await bellLabel(), "Notifications");

  // The user goes to Settings; the terminal is off screen when it asks.
  await app.click('.vz-titlebar-controls [aria-label="Settings"]');
  await app.waitFor("the settings", 'return document.querySelector(".vz-settings") || null;');
  // The window's report that no pane is in view goes out 250 ms after the change.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  tellAgentClaude(control);
  await app.waitFor(
    "the bell's count",
    `return document.querySelector(${JSON.stringify(kBell)})?.getAttribute("aria-label") === "Notifications, 1 unread" || null;`,
    60000,
  );
  await app.screenshot("bell-rang");

  await app.click(kBell);
  const record = '.vz-inbox [data-group="Needs input"] .vz-inbox-record';
  await app.waitFor("the question in the inbox", `return document.querySelector(${JSON.stringify(record)}) || null;`);
  assert.match(await app.session.execute(`return document.querySelector(${JSON.stringify(record)}).textContent;`), /Waiting for your approval.*Terminal/);
  await app.screenshot("inbox");
  await app.click(record);

  await app.waitFor("the terminal shown", 'return document.querySelector(".vz-settings") === null && document.querySelector(".vz-terminal") || null;');
  await waitForRow(app, 0, "Do you want to proceed\\?");
  await app.waitFor(
    "the count fallen",
    `return document.querySelector(${JSON.stringify(kBell)})?.getAttribute("aria-label") === "Notifications" || null;`,
  );
  const snapshot = await app.invoke("notifications_snapshot", { request: { supportedSchemaVersion: 1 } });
  assert.equal(snapshot.ok.unreadCount, 0);
  assert.equal(snapshot.ok.records[0].isRead, true);
  await app.screenshot("opened");
});
