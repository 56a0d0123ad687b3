// A path in a workspace chat's reply, shown as inline code, is a link in the
// real window: a click opens the file in that workspace's Files pane, and a
// path that names no file there is answered beside the transcript.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { clickNamed, feed, installFakeClaude, lastAssistant, openChatScreen, send, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { storeWorkspaceAfterFirstRun } from "./support/workspace.mjs";

const kWorkspace = "2b7c4d1e-9f3a-4c5b-8d6e-7f0a1b2c3d4e";

let desktop;
let control;
let app;

before(async () => {
  desktop = await Desktop.start("chat_file_links");
  control = installFakeClaude(desktop);
  const root = await storeWorkspaceAfterFirstRun(desktop, kWorkspace, "loom");
  mkdirSync(join(root, "src"));
  writeFileSync(join(root, "src", "app.cpp"), "int main() { return 7; }\n");
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode) console.log(desktop?.programLog().split("\n").slice(-120).join("\n"));
  await app?.quit();
  await desktop?.stop();
});

test("a path in a workspace chat's reply opens the file in the workspace's Files pane", async () => {
  await openChatScreen(app);
  await clickNamed(app, ".vz-chat-new", "New chat");
  await app.click(`select[aria-label="New chat engine"] option[value="claude"]`);
  await app.click(`select[aria-label="New chat workspace"] option[value="${kWorkspace}"]`);
  await clickNamed(app, ".vz-chat-new-form button", "Start chat");
  await waitWith(app, "the new chat", "return document.querySelector('.vz-chat-view')?.dataset.threadId ?? null;");
  await send(app, "slow answer with paths");
  await feed(control, "Look at `src/app.cpp` and `src/gone.cpp`.");
  await feed(control, "END");
  await lastAssistant(app, "Look at src/app.cpp and src/gone.cpp.");

  await app.click('[data-file-link="src/gone.cpp"]');
  await app.waitFor(
    "the refusal",
    "return document.querySelector('.vz-chat-file-failure')?.textContent === 'That text does not name a file in this workspace.' || null;",
  );
  await app.screenshot("unresolved");

  await app.click('[data-file-link="src/app.cpp"]');
  await app.waitFor("the file", "return document.querySelector('textarea[aria-label=\"Text of app.cpp\"]')?.value === 'int main() { return 7; }\\n' || null;");
  await app.waitFor("its workspace", `return document.querySelector('[data-workspace-id="${kWorkspace}"] .vz-rail-item[aria-current="page"]') ? true : null;`);
  await app.screenshot("opened");
});
