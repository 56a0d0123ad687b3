// The Agents screen in the real window: Agents created with a starter skill,
// moved by key and by drag, pinned; a profile edited with always resume;
// memory edited entry by entry and as text, with a write behind the page
// shown as a conflict; skills installed, written and removed; an Agent
// deleted through the desktop's own dialog; and everything still there after
// a restart.

import assert from "node:assert/strict";
import { test } from "node:test";

import { clickNamed, installFakeClaude, type, waitWith } from "./support/chat.mjs";
import {
  answerDialog,
  createAgent,
  dragAgent,
  kKeys,
  moveByKey,
  openAgent,
  painted,
  railNames,
  runOnAgentsScreen,
  waitRail,
} from "./support/agents.mjs";
import { until } from "./support/processes.mjs";

let desktop;
let app;

runOnAgentsScreen("agent_screens", installFakeClaude, (started) => ({ desktop, app } = started));

// Calls a command as the page does and answers its value, failing on a refusal.
async function call(command, request) {
  const answer = await app.invoke(command, { request });
  assert.ok("ok" in answer, `${command}: ${JSON.stringify(answer.error)}`);
  return answer.ok;
}

const agentId = async (name) => (await call("list_agent_arrangement", { supportedSchemaVersion: 1 })).find((a) => a.name === name).id;

test("Agents are created with a starter, moved by key and by drag, and pinned", async () => {
  await createAgent(app, { name: "Scout", purpose: "Finds sources", starters: ["Root cause"] });
  // Every program list marks what this computer lacks (here all but
  // claude), and an Agent whose program is missing says how to install it.
  await clickNamed(app, ".vz-agents-new", "New Agent");
  await waitWith(app, "the programs marked", `const text = (value) => document.querySelector('select[aria-label="Agent program"] option[value="' + value + '"]')?.textContent;
    return text("gemini") === "Gemini (not installed)" && text("claude-code") === "Claude Code" || null;`);
  await createAgent(app, { name: "Writer", purpose: "Drafts posts", engine: "gemini" });
  await waitWith(app, "the missing program's install line", `const line = document.querySelector(".vz-agents-detail .vz-agents-missing-program")?.textContent ?? "";
    return line.includes("Gemini CLI") && line.includes("npm install -g @google/gemini-cli") || null;`);
  await waitRail(app, ["Scout", "Writer"]);
  await app.screenshot("created");

  await moveByKey(app, "Scout", kKeys.down);
  await waitRail(app, ["Writer", "Scout"]);
  await dragAgent(app, "Scout", "Writer");
  await waitRail(app, ["Scout", "Writer"]);

  await clickNamed(app, ".vz-agents-rail-pin", "Pin Writer");
  await waitRail(app, ["*Writer", "Scout"]);
  await app.screenshot("arranged");
});

test("a profile is edited, always resume included, and a refusal keeps the values", async () => {
  await openAgent(app, "Scout", "Profile");
  await type(app, 'textarea[aria-label="Agent brief"]', "Finds primary sources");
  await app.click('select[aria-label="Reflection"] option[value="auto"]');
  await type(app, 'input[aria-label="Memory budget"]', "0");
  await clickNamed(app, ".vz-agents-form button", "Save profile");
  const refusal = await waitWith(app, "the refusal", 'return document.querySelector(".vz-agents-form [role=alert]")?.textContent || null;');
  assert.equal(await app.session.execute('return document.querySelector("textarea[aria-label=\\"Agent brief\\"]").value;'), "Finds primary sources");
  await app.screenshot("profile-refused");
  assert.ok(refusal.length > 0);

  await type(app, 'input[aria-label="Memory budget"]', "3000");
  await clickNamed(app, ".vz-agents-form button", "Save profile");
  await app.waitFor("the saved profile", 'return document.querySelector(".vz-agents-form [role=status]") ? true : null;');
  await app.click('input[aria-label="Always resume"]');
  await app.waitFor("always resume on", 'return document.querySelector("input[aria-label=\\"Always resume\\"]").checked || null;');

  const profile = await call("load_agent_profile", { supportedSchemaVersion: 1, agentId: await agentId("Scout") });
  assert.deepEqual([profile.brief, profile.reflectionMode, profile.memoryBudget], ["Finds primary sources", "auto", 3000]);
  assert.equal((await call("agent_resume_preferences_get", { schemaVersion: 1 })).alwaysResume, true);
  await app.screenshot("profile");
});

test("memory is edited, and a write behind the page shows as changed elsewhere", async () => {
  await openAgent(app, "Scout", "Memory and skills");
  const memory = '[aria-label="Memory"]';
  await clickNamed(app, `${memory} button`, "Add entry");
  await type(app, `${memory} textarea[aria-label="Memory entry 1"]`, "Prefers primary sources");
  await clickNamed(app, `${memory} button`, "Save memory");
  await app.waitFor("the saved memory", `return document.querySelector('${memory} .vz-agents-budget').textContent.startsWith("23 /") || null;`);

  // Something else writes the file meanwhile.
  const id = await agentId("Scout");
  const mind = await call("load_agent_mind", { supportedSchemaVersion: 1, agentId: id });
  await call("write_agent_memory", {
    supportedSchemaVersion: 1, agentId: id, target: "memory", expectedRevision: mind.memoryRevision,
    text: "Prefers primary sources\n§\nWritten behind the page", editKind: "structured", confirmedByBuilder: true,
  });
  await clickNamed(app, `${memory} button`, "Add entry");
  await type(app, `${memory} textarea[aria-label="Memory entry 2"]`, "Mine");
  await clickNamed(app, `${memory} button`, "Save memory");
  await app.waitFor("the conflict", `return document.querySelector('${memory} [data-code=agent_data_conflict]') ? true : null;`);
  await app.screenshot("memory-conflict");
  await clickNamed(app, `${memory} [data-code=agent_data_conflict] button`, "Reload");
  await app.waitFor(
    "the reloaded memory",
    `return document.querySelector('${memory} textarea[aria-label="Memory entry 2"]')?.value === "Written behind the page" || null;`,
  );

  // The whole file edited as text.
  await clickNamed(app, `${memory} button`, "Edit as text");
  const raw = `${memory} textarea[aria-label="Memory text"]`;
  await app.waitFor("the memory's text", `return document.querySelector('${raw}')?.value.includes("Written behind the page") || null;`);
  const text = "Prefers primary sources\n§\nWritten behind the page\n§\nCites page numbers";
  // A line break goes in as the Enter key.
  await type(app, raw, text.replaceAll("\n", "\uE007"));
  await clickNamed(app, `${memory} button`, "Save memory");
  await until("the stored text", async () => ((await call("load_agent_mind", { supportedSchemaVersion: 1, agentId: id })).memory === text ? true : undefined));
  await app.waitFor("the saved text", `return document.querySelector('${memory} button:disabled')?.textContent === "Save memory" || null;`);
  await painted(app);
  await app.screenshot("memory-raw");
  await clickNamed(app, `${memory} button`, "Edit entries");
  await app.waitFor("the third entry", `return document.querySelector('${memory} textarea[aria-label="Memory entry 3"]')?.value === "Cites page numbers" || null;`);
});

test("skills are installed, written and removed", async () => {
  const skills = '[aria-label="Skills"]';
  await app.waitFor("the starter from creation", `return document.querySelector('${skills} [data-skill-id="root-cause"]') ? true : null;`);
  await app.click(`${skills} select[aria-label="Starter skill"] option[value="keep-a-memory"]`);
  await clickNamed(app, `${skills} button`, "Install");
  await app.waitFor("the installed starter", `return document.querySelector('${skills} [data-skill-id="keep-a-memory"]') ? true : null;`);

  await clickNamed(app, `${skills} button`, "New skill");
  await type(app, `${skills} input[aria-label="Skill id"]`, "ship-it");
  await type(app, `${skills} textarea[aria-label="Skill text"]`, "---\nname: ship-it\ndescription: Ship a release when asked to.\n---\n\n# Ship it\n".replaceAll("\n", "\uE007"));
  await clickNamed(app, `${skills} button`, "Save skill");
  await app.waitFor("the new skill", `return document.querySelector('${skills} [data-skill-id="ship-it"]')?.textContent.includes("Ship a release when asked to.") || null;`);
  await app.screenshot("skills");

  await app.click(`${skills} [data-skill-id="root-cause"] button`);
  await app.waitFor("the skill's text", `return document.querySelector('${skills} form[aria-label="Skill root-cause"] textarea')?.value.startsWith("---") || null;`);
  await clickNamed(app, `${skills} form button`, "Remove skill");
  await clickNamed(app, `${skills} [aria-label="Confirm removal"] button`, "Remove");
  await app.waitFor("the removed skill", `return document.querySelector('${skills} [data-skill-id="root-cause"]') ? null : true;`);
});

test("an Agent is deleted only once its dialog is confirmed", async () => {
  await openAgent(app, "Writer", "Profile");
  await clickNamed(app, ".vz-agents-delete button", "Delete Writer…");
  await answerDialog(desktop, 'Delete "Writer"', false, app);
  await app.waitFor("the delete to settle", 'return document.querySelector(".vz-agents-delete button")?.disabled === false || null;');
  assert.deepEqual(await railNames(app), ["*Writer", "Scout"]);

  await clickNamed(app, ".vz-agents-delete button", "Delete Writer…");
  await answerDialog(desktop, 'Delete "Writer"', true, app);
  await waitRail(app, ["Scout"]);
  await app.waitFor("the Agents home", 'return document.querySelector("#vz-home-title") ? true : null;');
});

test("every Agent and its home are still there after a restart", async () => {
  await app.quit();
  app = await desktop.launch();
  await app.ready();
  await waitRail(app, ["Scout"]);
  await openAgent(app, "Scout", "Memory and skills");
  await app.waitFor(
    "the stored memory",
    `return document.querySelector('[aria-label="Memory"] textarea[aria-label="Memory entry 2"]')?.value === "Written behind the page" || null;`,
  );
  await app.screenshot("restarted");
});
