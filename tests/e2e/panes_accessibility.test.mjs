// The workspace panes and the Settings screen as axe-core reads them in the
// real window at 1280 × 800: Settings with its Remote, Voice, notification,
// updates, import and Tavren memory sections, signed out; then, signed in to
// the fake hosted service, over a git repository with changed files, the tab
// bar with a terminal, the Files pane with a file shown, the changes pane
// with its Discard question, its lanes with the Remove question, a browser
// pane and the notification inbox; Settings again with Remote on and a
// pairing begun; and Create with AI, whose voice drafting sits there. No
// screen may have a serious or critical violation.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Audits, windowAt1280 } from "./support/accessibility.mjs";
import { clickNamed, type, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { accountText, enterHostedService, installBrowser, openSettings, startKeyring, startSignInService, tellService } from "./support/hosted.mjs";
import { until } from "./support/processes.mjs";
import { openWorkspace, storeGitWorkspace, waitForPhase } from "./support/workspace.mjs";

const kWorkspace = "5e8a1c3d-7f2b-4d69-9a0e-b4c6d8e0f213";

let desktop;
let hosted;
let keyring;
let app;
let audits;

before(async () => {
  desktop = await Desktop.start("panes_accessibility");
  hosted = await startSignInService(desktop);
  await tellService(hosted, { relay: true });
  keyring = await startKeyring(desktop);
  installBrowser(desktop, hosted);
  app = await desktop.launch();
  await app.ready();
  audits = new Audits(app);
});

after(async () => {
  if (process.exitCode) console.log(desktop?.programLog().split("\n").slice(-80).join("\n"));
  await app?.quit();
  await hosted?.child.stop();
  await keyring?.stop();
  await desktop?.stop();
});

// The repository workspace, with a changed file and a new one.
function storeWorkspaceWithChanges() {
  const root = storeGitWorkspace(desktop, kWorkspace, "kiln");
  writeFileSync(join(root, "README.md"), "# kiln\n\nChanged.\n");
  writeFileSync(join(root, "notes.txt"), "new\n");
}

const shown = (css) => `return document.querySelector(${JSON.stringify(css)}) ? true : null;`;

test("Settings signed out: Remote, Voice, notifications, updates, import and Tavren's memory", async () => {
  await windowAt1280(app);
  await clickNamed(app, ".vz-rail-item", "Settings");
  await waitWith(app, "Tavren's memory", shown('section[data-target="builder"]'));
  await audits.audit("settings");

  // Signed in to the hosted service from here on: its setting takes a
  // restart, and terminals then need the account.
  await enterHostedService(app, hosted);
  await app.quit();
  storeWorkspaceWithChanges();
  app = await desktop.launch();
  audits.app = app;
  await app.ready();
  await windowAt1280(app);
  await openSettings(app);
  await clickNamed(app, ".vz-account button", "Sign in");
  await accountText(app, "Signed in as Ada (ada@example.com)");
});

test("a workspace's panes: tabs, files, changes, lanes, a browser and the inbox", async () => {
  await openWorkspace(app, kWorkspace);
  await app.click('[data-action="newTab"]');
  await waitForPhase(app, 0, "running");
  await audits.audit("workspace-terminal");

  await app.click('[data-action="files"]');
  await app.waitFor("the tree", shown('.vz-files-row[data-path="README.md"]'));
  await app.click('.vz-files-row[data-path="README.md"] .vz-files-name');
  await app.waitFor("the file", shown('textarea[aria-label="Text of README.md"]'));
  await audits.audit("files");

  await app.click('[data-action="changes"]');
  await app.waitFor("the changed files", shown('input[aria-label="Select README.md"]'));
  await app.click('input[aria-label="Select README.md"]');
  await app.click('[data-action="discard"]');
  await app.waitFor("the Discard question", shown('[role="alertdialog"][aria-label="Discard changes"]'));
  await audits.audit("changes-discard");
  await clickNamed(app, '[aria-label="Discard changes"] button', "Cancel");

  await app.click('[data-action="lanes"]');
  await type(app, 'input[aria-label="New lane name"]', "tidy-1");
  await app.click('[data-action="createLane"]');
  await app.waitFor("the lane", 'return document.querySelector(\'.vz-lane[data-slug="tidy-1"]\')?.dataset.status === "ready" || null;', 60000);
  await app.click('.vz-lane[data-slug="tidy-1"] [data-action="remove"]');
  await app.waitFor("the Remove question", shown('[role="alertdialog"][aria-label="Remove lane"]'));
  await audits.audit("lanes-remove");
  await clickNamed(app, '[aria-label="Remove lane"] button', "Cancel");
  await app.click('[aria-label="Close changes"]');

  await app.click('[data-action="openBrowser"]');
  await app.waitFor("the browser pane", shown('.vz-browser input[aria-label="Address"]'));
  await audits.audit("browser");

  await app.click(".vz-bell > button");
  await app.waitFor("the inbox", shown(".vz-inbox"));
  await audits.audit("notifications");
  await app.session.press("\uE00C");
});

test("signed in: Settings with Remote on and a pairing begun, and Create with AI with its voice", async () => {
  await openSettings(app);
  await clickNamed(app, ".vz-remote label.vz-check", "Remote");
  // The relay's answer to the link's hello, with the links it holds.
  await until("the hello on the relay socket", async () => {
    const { messages } = await tellService(hosted, { socketMessages: true });
    return messages.some((message) => !message.binary && JSON.parse(message.data).t === "hello") ? true : undefined;
  }, 60000, 250);
  const frame = { t: "hello_ok", links: [], token_exp: Math.floor(Date.now() / 1000) + 3600 };
  await tellService(hosted, { socketFrame: { kind: "text", data: JSON.stringify(frame) } });
  await app.waitFor("Remote connected", 'return document.querySelector(".vz-remote")?.textContent.includes("Connected.") || null;', 60000);
  await clickNamed(app, ".vz-remote button", "Pair a phone");
  await app.waitFor("the QR code", 'return document.querySelector(".vz-remote-qr path") ? true : null;', 30000);
  await audits.audit("settings-signed-in");

  await clickNamed(app, ".vz-rail-item", "Agents");
  await clickNamed(app, ".vz-agents-new", "New Agent");
  await app.waitFor("Create with AI", shown('[aria-label="Create with AI"] textarea[aria-label="Agent idea"]'));
  await audits.audit("agents-create-with-ai");
});

test("no pane or screen has a serious or critical violation", () => {
  assert.deepEqual(audits.grave(), []);
});
