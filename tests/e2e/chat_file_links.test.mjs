// A path in a workspace chat's reply, shown as inline code, is a link in the
// real window: a click opens the file in that workspace's Files pane, and a
// path that names no file there is answered beside the transcript. The
// Files pane comes forward over the terminal that was in front, and a path
// with a line after it opens the file at that line.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { clickNamed, feed, installFakeClaude, lastAssistant, openChatScreen, send, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { openWorkspace, storeWorkspaceAfterFirstRun, waitForPhase } from "./support/workspace.mjs";

const kWorkspace = "2b7c4d1e-9f3a-4c5b-8d6e-7f0a1b2c3d4e";
// 200 numbered lines.
const kLong = Array.from({ length: 200 }, (_, i) => `int line_${i + 1} = ${i + 1};\n`).join("");

let desktop;
let control;
let app;

before(async () => {
  desktop = await Desktop.start("chat_file_links");
  control = installFakeClaude(desktop);
  const root = await storeWorkspaceAfterFirstRun(desktop, kWorkspace, "loom");
  mkdirSync(join(root, "src"));
  writeFileSync(join(root, "src", "app.cpp"), "int main() { return 7; }\n");
  writeFileSync(join(root, "src", "long.cpp"), kLong);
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

// Where line `line` starts in the file's text.
const lineStart = (text, line) => text.split("\n").slice(0, line - 1).join("\n").length + (line > 1 ? 1 : 0);

// The shown text of `name`: the caret, whether it has the focus, and the
// lines in sight (from 1).
const kShownText = `const area = document.querySelector('.vz-tab-panes:not([hidden]) textarea[aria-label="Text of ' + arguments[0] + '"]');
  if (!area || area.value === "") return null;
  const style = getComputedStyle(area);
  const lines = area.value.split("\\n").length;
  const rowPx = (area.scrollHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom)) / lines;
  return { caret: area.selectionStart, focused: document.activeElement === area,
    first: Math.floor(area.scrollTop / rowPx) + 1, last: Math.floor((area.scrollTop + area.clientHeight) / rowPx) };`;

test("a path with a line in a chat opens the file at that line, in the Files tab it brings forward", async () => {
  // A terminal in front of the workspace's one Files tab (the first link
  // opened it), which its Files button brings forward however often it is
  // pressed.
  await openWorkspace(app, kWorkspace);
  await app.click(".vz-tab-new");
  await waitForPhase(app, 0, "running");
  await app.click('[data-action="files"]');
  await app.waitFor("the Files tab", "return document.querySelector('.vz-tab-panes:not([hidden]) .vz-files') ? true : null;");
  await app.click('[data-action="files"]');
  const tabs = await app.session.execute("return [...document.querySelectorAll('.vz-tab-panes')].map((panes) => panes.querySelector('.vz-files') ? 'files' : 'terminal');");
  assert.deepEqual(tabs, ["files", "terminal"]);
  await app.click('.vz-tab:nth-child(2) [role="tab"]');
  await app.waitFor("the terminal in front", "return document.querySelector('.vz-tab-panes:not([hidden]) .vz-terminal') ? true : null;");

  await openChatScreen(app);
  await clickNamed(app, ".vz-chat-new", "New chat");
  await app.click(`select[aria-label="New chat engine"] option[value="claude"]`);
  await app.click(`select[aria-label="New chat workspace"] option[value="${kWorkspace}"]`);
  const before = await app.session.execute('return document.querySelector(".vz-chat-view")?.dataset.threadId ?? null;');
  await clickNamed(app, ".vz-chat-new-form button", "Start chat");
  await waitWith(app, "the new chat", "const id = document.querySelector('.vz-chat-view')?.dataset.threadId; return id && id !== arguments[0] ? id : null;", [before]);
  await send(app, "slow answer with a line");
  await feed(control, "The fault is at `src/long.cpp:150:5`.");
  await feed(control, "END");
  await lastAssistant(app, "The fault is at src/long.cpp:150:5.");

  await app.click('[data-file-link="src/long.cpp:150:5"]');
  const shown = await app.waitFor("the file at its line in front", `const shown = (() => { ${kShownText} })(); return shown && shown.caret > 0 ? shown : null;`, 30000, ["long.cpp"]);
  assert.equal(shown.caret, lineStart(kLong, 150) + 4);
  assert.ok(shown.focused, "the text has the focus");
  assert.ok(shown.first <= 150 && 150 <= shown.last, `line 150 in sight (lines ${shown.first} to ${shown.last})`);
  assert.equal(await app.session.execute("return document.querySelectorAll('.vz-files').length;"), 1);
  await app.screenshot("opened-at-line");
});
