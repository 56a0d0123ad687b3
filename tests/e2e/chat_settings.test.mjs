// A chat's settings and attachments in the real window with a fake `claude`
// on the program's search path: a model and its effort chosen from the
// listed models reach the engine; files picked in the native dialog (driven
// by xdotool) and a pasted image are staged, a drop the desktop never saw is
// refused, one attachment is removed and the other sent with the message.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { until } from "./support/processes.mjs";
import {
  chooseSetting,
  clickNamed,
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

// Runs xdotool on the test's display; answers its output.
function xdotool(...args) {
  return new Promise((resolve, reject) =>
    execFile("xdotool", args, { env: { ...process.env, DISPLAY: desktop.display.name } }, (error, stdout) =>
      error ? reject(error) : resolve(stdout.trim()),
    ),
  );
}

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
  writeFileSync(notes, "remember the milk\n");
  writeFileSync(dropped, "# Dropped\n");

  // The native dialog, answered as a user would: the location typed in.
  await clickNamed(app, '[aria-label="Attachments"] button', "Attach files");
  const dialog = await until("the file dialog", async () => (await xdotool("search", "--onlyvisible", "--name", "^Attach files").catch(() => "")).split("\n")[0] || undefined, 30000, 100);
  await until("the dialog focused", async () => {
    await xdotool("windowfocus", "--sync", dialog).catch(() => {});
    return (await xdotool("getwindowfocus", "-f").catch(() => "")) === dialog || undefined;
  }, 30000, 100);
  await app.screenshot("file-dialog");
  // The location typed in and accepted, again while the dialog stays open (a
  // dialog still reading its folder can miss the first keys).
  await until("the file dialog to take the location", async () => {
    const open = await xdotool("search", "--onlyvisible", "--name", "^Attach files").catch(() => "");
    if (open === "") return true;
    await xdotool("key", "ctrl+l");
    await xdotool("type", "--delay", "20", notes);
    await xdotool("key", "Return");
    return undefined;
  }, 60000, 1000);
  await waitStaged(["notes.txt"]);

  // A pasted image, as the clipboard hands it to the page.
  await app.session.execute(`
    const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
    const data = new DataTransfer();
    data.items.add(new File([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], "pixel.png", { type: "image/png" }));
    const paste = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(paste, "clipboardData", { value: data });
    document.querySelector(".vz-chat-composer textarea").dispatchEvent(paste);`);
  await waitStaged(["notes.txt", "pixel.png"]);

  // A drop the desktop did not see (made up by the page) is refused, and the
  // composer says so; what was staged stays.
  await app.session.execute(`
    const uri = arguments[0];
    const drop = new Event("drop", { bubbles: true, cancelable: true });
    Object.defineProperty(drop, "dataTransfer", { value: { getData: (type) => (type === "text/uri-list" ? uri : ""), files: [], types: ["text/uri-list"] } });
    document.querySelector(".vz-chat-composer").dispatchEvent(drop);`, [`file://${encodeURI(dropped)}`]);
  await waitWith(app, "the refused drop", `return [...document.querySelectorAll(".vz-chat-composer [role=alert]")].some((e) => e.textContent === "That drop expired. Drop the files again.") || null;`);
  await waitStaged(["notes.txt", "pixel.png"]);
  await app.screenshot("staged");

  await clickNamed(app, '[aria-label="Staged attachments"] button', "Remove pixel.png");
  await waitStaged(["notes.txt"]);
  assert.equal((await staged()).length, 1);

  await send(app, "look at these");
  await lastAssistant(app, "Hello from Claude");
  await turnEnded(app);
  const sent = await app.session.execute(
    `return [...document.querySelectorAll('.vz-chat-item-user [aria-label="Attachments"] li')].map((e) => e.textContent.trim());`,
  );
  assert.deepEqual(sent, ["notes.txt"]);
  assert.deepEqual((await items(app)).map(([kind]) => kind), ["user", "assistant"]);
  assert.deepEqual(await staged(), []);
  await app.screenshot("sent-attachments");
});
