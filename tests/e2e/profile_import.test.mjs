// A profile folder copied from the older Mac application, picked in the real
// folder chooser of the running program (driven by xdotool), previewed and
// imported: the Agent it holds is then stored, and picking the same folder
// again says it was applied already. The same from the settings screen: the
// user clicks through chooser, preview and import, and finds the Agent on
// the Agents screen; on Linux the Mac app migration says it is not
// available there. A folder whose agents.json is a link is refused with the
// file and the reason named, and one whose preview adds nothing offers no
// Import.

import assert from "node:assert/strict";
import { mkdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { painted } from "./support/agents.mjs";
import { answerFileDialog, clickNamed, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";

const kAgent = "aaaaaaa1-0000-4000-8000-000000000000";
const kWindowAgent = "bbbbbbb2-0000-4000-8000-000000000000";
const kTitle = "Review Velmora Zenth legacy stores";

let desktop;
let app;

before(async () => {
  desktop = await Desktop.start("profile_import");
  // A desktop that keeps no recent files: the chooser, given no folder,
  // opens on the program's own folder, where a typed location is taken.
  mkdirSync(join(desktop.home, "config", "gtk-3.0"), { recursive: true });
  writeFileSync(join(desktop.home, "config", "gtk-3.0", "settings.ini"), "[Settings]\ngtk-recent-files-enabled=false\n");
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode) console.log(desktop?.programLog().split("\n").slice(-80).join("\n"));
  await app?.quit();
  await desktop?.stop();
});

// The profile files as they were copied from the Mac, with no folder inside.
function copiedProfile(name = "mac-profile", agent = { id: kAgent, name: "Ada" }, places = ["p0", "p1"]) {
  const folder = join(desktop.home, name);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "agents.json"), JSON.stringify([{ ...agent, createdAt: "2024-01-02T00:00:00Z" }]));
  writeFileSync(
    join(folder, "workspaces.json"),
    JSON.stringify({ schemaVersion: 2, workspaces: places.map((place) => ({ path: `/Users/ana/${place}/` })) }),
  );
  return folder;
}

// On a loaded machine the chooser can take the Return before the typed
// location and choose the folder it opened on, which holds no profile file:
// such a pick (a new preview of four missing sources) is made again.
const kPicks = 3;
const choseAnotherFolder = (report) =>
  report.disposition === "planned" && ["agents", "workspaces", "routines", "chats"].every((name) => report[name].outcome === "missing");

// Picks `folder` in the chooser that the pick command opens; its answer.
async function pick(folder, shot) {
  for (let attempt = 1; ; attempt++) {
    await app.start("legacy_import_pick", { request: { schemaVersion: 1 } });
    await answerFileDialog(desktop, kTitle, folder, { shoot: shot && (() => app.screenshot(shot)) });
    const answer = await app.answer("legacy_import_pick");
    assert.ok("ok" in answer, JSON.stringify(answer.error));
    if (attempt === kPicks || answer.ok === null || !choseAnotherFolder(answer.ok.report)) return answer.ok;
  }
}

async function agentNames() {
  const profiles = await app.invoke("list_agent_profiles", { request: { supportedSchemaVersion: 1 } });
  assert.ok("ok" in profiles, JSON.stringify(profiles.error));
  return profiles.ok.map(({ name }) => name);
}

test("a copied Mac profile folder picked in the folder chooser is previewed, imported once and known again", async () => {
  const folder = copiedProfile();
  const preview = await pick(folder, "chooser");
  assert.equal(preview.applied, false, JSON.stringify(preview));
  assert.equal(preview.report.agents.rowsImported, 1, JSON.stringify(preview.report));
  assert.deepEqual(preview.places.map((place) => place.displayName), ["p0", "p1"]);
  assert.deepEqual(preview.agents.map((agent) => agent.name), ["Ada"], "the preview names the Agents it adds");
  assert.deepEqual(await agentNames(), [], "a preview stores nothing");

  const applied = await app.invoke("legacy_import_apply", { request: { schemaVersion: 1, previewId: preview.previewId } });
  assert.ok("ok" in applied, JSON.stringify(applied.error));
  assert.equal(applied.ok.applied, true);
  assert.deepEqual(await agentNames(), ["Ada"]);

  // The same folder picked again is known as applied, and nothing doubles.
  const again = await pick(folder);
  assert.equal(again.applied, true, JSON.stringify(again));
  assert.deepEqual(await agentNames(), ["Ada"]);
});

// The text of the first element matching `css` once it holds `text`.
function waitText(what, css, text) {
  return waitWith(
    app,
    what,
    `const found = document.querySelector(arguments[0]);
     return found && found.textContent.includes(arguments[1]) ? found.textContent : null;`,
    [css, text],
  );
}

test("Settings → Import: the user picks a profile folder, sees its preview, imports it and finds the Agent", async () => {
  const folder = copiedProfile("mac-profile-window", { id: kWindowAgent, name: "Bea" }, ["harbor"]);
  // Linux runs no Mac app migration: the first screen gave no notice of it,
  // and the view says so and points to the folder import.
  const notices = await app.session.execute('return [...document.querySelectorAll(".vz-notice-text")].map((n) => n.textContent);');
  assert.ok(!notices.some((text) => /Mac app/.test(text)), JSON.stringify(notices));
  await clickNamed(app, ".vz-rail-item", "Settings");
  await waitText("the migration view", '.vz-migration[data-state="disabled"]', "not available on this computer");
  assert.match(
    await waitText("the pointer to the folder import", ".vz-migration", "Import from a profile folder"),
    /use Import from a profile folder… above/,
  );
  await app.session.execute('document.querySelector(".vz-import").scrollIntoView(); return true;');
  await painted(app);
  await app.screenshot("import-settings");

  let preview;
  for (let attempt = 1; attempt <= kPicks && !/1 Agent/.test(preview ?? ""); attempt++) {
    await clickNamed(app, ".vz-import button", "Import from a profile folder…");
    await answerFileDialog(desktop, kTitle, folder);
    preview = await waitText("the preview", '[aria-label="Import preview"]', "Agent");
  }
  assert.match(preview, /1 Agent/);
  assert.match(preview, /harbor/);
  assert.equal(
    await app.session.execute('return document.querySelector(\'[aria-label="Import preview"] [aria-label="Agents"]\')?.textContent ?? null;'),
    "Bea",
  );
  assert.ok(!(await agentNames()).includes("Bea"), "a preview stores nothing");
  await painted(app);
  await app.screenshot("import-preview");

  await clickNamed(app, '[aria-label="Import preview"] button', "Import");
  assert.match(await waitText("the report", '[aria-label="Import report"]', "Imported"), /1 Agent/);
  await painted(app);
  await app.screenshot("import-report");

  await clickNamed(app, ".vz-rail-item", "Agents");
  await waitWith(
    app,
    "Bea on the Agents screen",
    `return [...document.querySelectorAll('[aria-label="Agents"] .vz-agents-rail-name')].some((name) => name.textContent === "Bea") || null;`,
  );
  await waitText("Bea among the Agent profiles", '[aria-label="Agent profiles"]', "Bea");
  await painted(app);
  await app.screenshot("imported-agent");
});

// The pick's answer for `folder`, whatever it is (a preview or a refusal).
async function answerOf(folder) {
  for (let attempt = 1; ; attempt++) {
    await app.start("legacy_import_pick", { request: { schemaVersion: 1 } });
    await answerFileDialog(desktop, kTitle, folder);
    const answer = await app.answer("legacy_import_pick");
    if (attempt === kPicks || !answer.ok || !choseAnotherFolder(answer.ok.report)) return answer;
  }
}

test("a source file that is a link is named with why it was refused; a folder adding nothing offers no Import", async () => {
  const linked = copiedProfile("mac-profile-linked", { id: "ccccccc3-0000-4000-8000-000000000000", name: "Cy" });
  writeFileSync(join(desktop.home, "elsewhere.json"), "[]");
  rmSync(join(linked, "agents.json"));
  symlinkSync(join(desktop.home, "elsewhere.json"), join(linked, "agents.json"));
  const refused = await answerOf(linked);
  assert.equal(
    refused.error?.message,
    "Import could not complete. Original source files remain unchanged. Choose the folder again to retry. " +
      "agents.json is a symbolic link, which the import does not follow.",
    JSON.stringify(refused),
  );

  // A folder whose only file lists no Agent.
  const known = join(desktop.home, "mac-profile-empty");
  mkdirSync(known, { recursive: true });
  writeFileSync(join(known, "agents.json"), "[]");
  await clickNamed(app, ".vz-rail-item", "Settings");
  let said = null;
  for (let attempt = 1; attempt <= kPicks && said === null; attempt++) {
    await clickNamed(app, ".vz-import button", "Import from a profile folder…");
    await answerFileDialog(desktop, kTitle, known);
    said = await waitText("the preview that adds nothing", '[aria-label="Import preview"]', "nothing to import").catch(() => null);
  }
  assert.match(said ?? "", /Nothing in this folder would be added/);
  assert.equal(await app.session.execute('return document.querySelector(\'[aria-label="Import preview"] button\') === null;'), true);
  await painted(app);
  await app.screenshot("import-adds-nothing");
});
