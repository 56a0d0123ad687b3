// Tavren's memory and the saved prompts from the real window. In Settings an
// entry is remembered, replaced and forgotten, and the memory files in the
// persona's folder change on disk with each click; in a chat's composer the
// message is saved as a prompt, the list searched, a prompt put into the
// message and deleted, and the stored library follows.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { clickNamed, installFakeClaude, openChatScreen, startChat, type, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { until } from "./support/processes.mjs";

let desktop;
let app;

before(async () => {
  desktop = await Desktop.start("persona_prompts");
  installFakeClaude(desktop);
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode) console.log(desktop?.programLog().split("\n").slice(-80).join("\n"));
  await app?.quit();
  await desktop?.stop();
});

// The text of a memory file of the persona's folder, "" while it is missing.
function memoryFile(name) {
  const path = join(desktop.dataFolder, "Tavren", name);
  return existsSync(path) ? readFileSync(path, "utf8") : "";
}

function fileReads(name, text) {
  return until(`${name} to read ${JSON.stringify(text)}`, () => (memoryFile(name) === text ? true : undefined), 30000).catch((error) => {
    error.message += `; it reads ${JSON.stringify(memoryFile(name))}`;
    throw error;
  });
}

// The entries a memory of the settings shows.
function shownEntries(target) {
  return app.session.execute(
    `return [...document.querySelectorAll('section[data-target="' + arguments[0] + '"] li .vz-list-name')].map((e) => e.textContent);`,
    [target],
  );
}

async function remember(target, label, text) {
  await type(app, `input[aria-label="Remember in ${label}"]`, text);
  await clickNamed(app, `section[data-target="${target}"] button`, "Remember");
  await waitWith(app, `"${text}" shown`, `return document.querySelector(arguments[0])?.value === "" || null;`, [
    `input[aria-label="Remember in ${label}"]`,
  ]);
}

test("Tavren remembers, replaces and forgets an entry, and its memory files change on disk", async () => {
  await clickNamed(app, ".vz-rail-item", "Settings");
  await waitWith(app, "Tavren's memory", `return document.querySelector('section[data-target="builder"]') ? true : null;`);
  await remember("builder", "What Tavren knows about you", "Prefers short answers");
  await fileReads("USER.md", "Prefers short answers");
  await remember("builder", "What Tavren knows about you", "Works on Velmora");
  await fileReads("USER.md", "Prefers short answers\n§\nWorks on Velmora");
  await remember("notes", "Tavren's own notes", "The build uses CMake presets");
  await fileReads("MEMORY.md", "The build uses CMake presets");
  await app.screenshot("remembered");

  await clickNamed(app, 'section[data-target="builder"] li:first-child button', "Replace");
  await type(app, 'section[data-target="builder"] input[aria-label="New text"]', "Prefers detailed answers");
  await clickNamed(app, 'section[data-target="builder"] li button', "Save");
  await fileReads("USER.md", "Prefers detailed answers\n§\nWorks on Velmora");
  await waitWith(app, "the replaced entry", `return document.querySelector('section[data-target="builder"] input[aria-label="New text"]') ? null : true;`);
  assert.deepEqual(await shownEntries("builder"), ["Prefers detailed answers", "Works on Velmora"]);
  const used = await app.session.execute(`return document.querySelector('section[data-target="builder"] [data-used]').textContent;`);
  assert.equal(used, `${"Prefers detailed answers\n§\nWorks on Velmora".length} of 1375 characters used`);

  await clickNamed(app, 'section[data-target="builder"] li:nth-child(2) button', "Forget");
  await fileReads("USER.md", "Prefers detailed answers");
  await waitWith(app, "the entry gone", `return document.querySelectorAll('section[data-target="builder"] li').length === 1 || null;`);
  await app.screenshot("forgotten");
  assert.equal(memoryFile("MEMORY.md"), "The build uses CMake presets");
});

// The saved prompts the core stores, newest first.
async function storedTitles() {
  const listed = await app.invoke("list_prompts", { request: { schemaVersion: 1, query: "" } });
  assert.ok(listed.ok, JSON.stringify(listed));
  return listed.ok.prompts.map((prompt) => prompt.title);
}

async function saveMessageAs(message, title) {
  await type(app, ".vz-chat-composer textarea", message);
  await clickNamed(app, ".vz-chat-prompts button", "Save message as prompt");
  await type(app, '.vz-chat-prompts input[aria-label="Prompt title"]', title);
  await clickNamed(app, ".vz-chat-prompts button", "Save prompt");
  await waitWith(app, `the prompt ${title}`, `return [...document.querySelectorAll(".vz-chat-prompts-list .vz-list-name")].some((e) => e.textContent === arguments[0]) || null;`, [title]);
}

function listedTitles() {
  return app.session.execute(`return [...document.querySelectorAll(".vz-chat-prompts-list .vz-list-name")].map((e) => e.textContent);`);
}

test("a prompt is saved from the composer, found by a search, put into the message and deleted", async () => {
  await openChatScreen(app);
  await startChat(app, "claude");
  await clickNamed(app, ".vz-chat-composer button", "Saved prompts");
  await waitWith(app, "the empty library", `return document.querySelector(".vz-chat-prompts .vz-empty") ? true : null;`);
  await saveMessageAs("Review the diff for leaked secrets.", "Leak review");
  await saveMessageAs("Write the release notes.", "Release notes");
  assert.deepEqual(await storedTitles(), ["Release notes", "Leak review"]);

  await type(app, '.vz-chat-prompts input[aria-label="Search saved prompts"]', "SECRETS");
  await waitWith(app, "the search's answer", `return document.querySelectorAll(".vz-chat-prompts-list li").length === 1 || null;`);
  assert.deepEqual(await listedTitles(), ["Leak review"]);
  await app.screenshot("searched");

  await type(app, ".vz-chat-composer textarea", "Please: ");
  await clickNamed(app, ".vz-chat-prompts-list li button", "Insert");
  await waitWith(app, "the prompt in the message", `return document.querySelector(".vz-chat-composer textarea").value === arguments[0] || null;`, [
    "Please: Review the diff for leaked secrets.",
  ]);
  await app.screenshot("inserted");

  await clickNamed(app, ".vz-chat-prompts-list li button", "Delete");
  await clickNamed(app, ".vz-chat-prompts-list li button", "Delete this prompt");
  await waitWith(app, "the deleted prompt gone", `return document.querySelector(".vz-chat-prompts .vz-empty") ? true : null;`);
  assert.deepEqual(await storedTitles(), ["Release notes"]);
  await app.screenshot("deleted");
});
