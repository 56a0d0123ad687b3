// A chat's settings and attachments in the real window with a fake `claude`
// on the program's search path: a model and its effort chosen from the
// listed models reach the engine; a file and a folder picked in the native
// dialogs (driven by xdotool) and a pasted image are staged, a drop the
// desktop never saw is refused, one attachment is removed and the others
// sent with the message; a file dragged from another program onto the
// composer is attached.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import {
  answerFileDialog,
  chooseSetting,
  clickNamed,
  dragFiles,
  installFakeClaude,
  items,
  lastAssistant,
  send,
  startChat,
  turnEnded,
  waitWith,
  runOnChatScreen,
} from "./support/chat.mjs";

let desktop;
let app;

runOnChatScreen("chat_settings", installFakeClaude, (started) => ({ desktop, app } = started));

// The staged attachments' names, in order.
const staged = () =>
  app.session.execute(`return [...document.querySelectorAll('[aria-label="Staged attachments"] li')].map((e) => e.textContent.trim());`);

async function waitStaged(names) {
  try {
    await waitWith(app, `staged ${names.join(", ")}`, `
      const now = [...document.querySelectorAll('[aria-label="Staged attachments"] li')];
      return now.length === arguments[0].length && arguments[0].every((name, i) => now[i].textContent.includes(name)) || null;`, [names]);
  } catch (error) {
    const said = await app.session.execute(`return [...document.querySelectorAll(".vz-chat-composer [role=alert]")].map((e) => e.textContent);`);
    error.message += `; staged ${JSON.stringify(await staged())}, the composer says ${JSON.stringify(said)}`;
    throw error;
  }
}

test("the model and its effort chosen from the list reach the engine", async () => {
  await startChat(app);
  const names = await waitWith(app, "the model list", `
    const options = [...document.querySelectorAll('.vz-chat-settings select[aria-label="Model"] option')];
    return options.length > 1 ? options.map((o) => o.textContent) : null;`);
  assert.equal(names[0], "Automatic");
  assert.ok(names.includes("Claude Opus (latest) · Latest Opus release"), names.join("; "));
  await chooseSetting(app, "Model", "opus");
  await chooseSetting(app, "Effort", "max");
  await app.screenshot("model-chosen");
  await send(app, "which model are you");
  await lastAssistant(app, "Running opus at max effort");
  await turnEnded(app);
  // The title generated after the turn changes the chat: a setting changed
  // before the page has read it would meet a chat changed under it.
  await waitWith(app, "the generated title", 'return document.querySelector(".vz-chat-title")?.textContent.startsWith("Which model are chat") || null;', [], 60000);

  // Back to the automatic choice: the engine is started without a model.
  await chooseSetting(app, "Model", "");
  await send(app, "which model now");
  await lastAssistant(app, "Running the default model at max effort");
  await turnEnded(app);
});

test("picked and pasted attachments are staged, one removed, the other sent", async () => {
  await startChat(app);
  const notes = join(desktop.home, "notes.txt");
  const dropped = join(desktop.home, "dropped.md");
  const project = join(desktop.home, "project");
  writeFileSync(notes, "remember the milk\n");
  writeFileSync(dropped, "# Dropped\n");
  mkdirSync(join(project, "src"), { recursive: true });
  writeFileSync(join(project, "README.md"), "# Project\n");
  writeFileSync(join(project, "src", "main.c"), "int main(void) { return 0; }\n");
  // Two folders inside, so that a completion the dialog adds late can never
  // pick a single subfolder in place of the project.
  mkdirSync(join(project, "tests"));
  writeFileSync(join(project, "tests", "main_test.c"), "int main(void) { return 0; }\n");

  await clickNamed(app, '[aria-label="Attachments"] button', "Attach files");
  await answerFileDialog(desktop, "Attach files", notes, { shoot: () => app.screenshot("file-dialog") });
  await waitStaged(["notes.txt"]);
  // A folder, from the folder dialog.
  await clickNamed(app, '[aria-label="Attachments"] button', "Attach folder");
  await answerFileDialog(desktop, "Attach folder", project, { shoot: () => app.screenshot("folder-dialog") });
  await waitStaged(["notes.txt", "project/"]);

  // A pasted image, as the clipboard hands it to the page.
  await app.session.execute(`
    const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
    const data = new DataTransfer();
    data.items.add(new File([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], "pixel.png", { type: "image/png" }));
    const paste = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(paste, "clipboardData", { value: data });
    document.querySelector(".vz-chat-composer textarea").dispatchEvent(paste);`);
  await waitStaged(["notes.txt", "project/", "pixel.png"]);

  // A drop the desktop did not see (made up by the page) is refused, and the
  // composer says so; what was staged stays.
  await app.session.execute(`
    const uri = arguments[0];
    const drop = new Event("drop", { bubbles: true, cancelable: true });
    Object.defineProperty(drop, "dataTransfer", { value: { getData: (type) => (type === "text/uri-list" ? uri : ""), files: [], types: ["text/uri-list"] } });
    document.querySelector(".vz-chat-composer").dispatchEvent(drop);`, [`file://${encodeURI(dropped)}`]);
  await waitWith(app, "the refused drop", `return [...document.querySelectorAll(".vz-chat-composer [role=alert]")].some((e) => e.textContent === "That drop expired. Drop the files again.") || null;`);
  await waitStaged(["notes.txt", "project/", "pixel.png"]);
  await app.screenshot("staged");

  await clickNamed(app, '[aria-label="Staged attachments"] button', "Remove pixel.png");
  await waitStaged(["notes.txt", "project/"]);
  assert.equal((await staged()).length, 2);

  await send(app, "look at these");
  await lastAssistant(app, "Hello from Claude");
  await turnEnded(app);
  const sent = await app.session.execute(
    `return [...document.querySelectorAll('.vz-chat-item-user [aria-label="Attachments"] li')].map((e) => e.textContent.trim());`,
  );
  assert.deepEqual(sent, ["notes.txt", "project/"]);
  assert.deepEqual((await items(app)).map(([kind]) => kind), ["user", "assistant"]);
  assert.deepEqual(await staged(), []);
  await app.screenshot("sent-attachments");
});

test("files dragged from another program onto the composer are attached", async () => {
  await startChat(app);
  const report = join(desktop.home, "report.txt");
  const chart = join(desktop.home, "chart data.csv");
  writeFileSync(report, "all good\n");
  writeFileSync(chart, "x,y\n1,2\n");
  const ended = await dragFiles(app, ".vz-chat-composer textarea", [report, chart]);
  await waitStaged(["report.txt", "chart data.csv"]);
  assert.equal(ended, "drag-end");
  // The drop attached the files; it typed nothing into the message.
  assert.equal(await app.session.execute('return document.querySelector(".vz-chat-composer textarea").value;'), "");
  await app.screenshot("dropped");
  await send(app, "look at the drop");
  await lastAssistant(app, "Hello from Claude");
  await turnEnded(app);
  const sent = await app.session.execute(
    `return [...document.querySelectorAll('.vz-chat-item-user [aria-label="Attachments"] li')].map((e) => e.textContent.trim());`,
  );
  assert.deepEqual(sent, ["report.txt", "chart data.csv"]);
});
