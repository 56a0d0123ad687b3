// A newcomer's first steps in the real window, from an empty data folder and
// mostly by keyboard: the skip link past the title bar and the rail, the
// Routines screen with no Agent leading to a new Agent, the New Agent form
// and the routine editor taking the focus and closing with Escape, the
// Run dialog of a ticket offering an Agent made since the window started
// (and closing with Escape), and a ticket's history read in words.
// Commands served: list_routines, list_agent_arrangement, create_agent,
// ticket_snapshot, ticket_call, ticket_history, task_execution_snapshot,
// task_validate_selection.

import assert from "node:assert/strict";
import { test } from "node:test";

import { clickNamed, type, waitWith } from "./support/chat.mjs";
import { createAgent, installAgentClaude, painted, runOnAgentsScreen } from "./support/agents.mjs";

const kTab = "\uE004";
const kEnter = "\uE007";
const kEscape = "\uE00C";

let desktop;
let app;

runOnAgentsScreen("newcomer_paths", (home) => installAgentClaude(home), (started) => ({ desktop, app } = started));

// What the keyboard is on: its tag, its label or text, and the form or
// dialog around it.
function focused() {
  return app.session.execute(`const e = document.activeElement;
    return e ? { tag: e.tagName.toLowerCase(), label: e.getAttribute("aria-label") ?? e.textContent.trim().slice(0, 40),
      within: e.closest("form, [role=dialog]")?.getAttribute("aria-label") ?? null, id: e.id || null } : null;`);
}

function waitFocus(what, test) {
  return waitWith(app, what, `const e = document.activeElement; return e && (${test})(e) ? true : null;`);
}

function waitGone(what, css) {
  return waitWith(app, what, `return document.querySelector(arguments[0]) ? null : true;`, [css]);
}

test("the first Tab reaches the skip link, which leads to the screen's content", async () => {
  await app.session.execute("document.activeElement?.blur(); window.focus(); return true;");
  await app.session.press(kTab);
  await waitFocus("the skip link", '(e) => e.textContent === "Skip to content"');
  await painted(app);
  await app.screenshot("skip-link");
  await app.session.press(kEnter);
  await waitFocus("the screen's content", '(e) => e.id === "vz-main"');
  // The next Tab is inside the screen, past the title bar and the rail.
  await app.session.press(kTab);
  const next = await focused();
  const inMain = await app.session.execute("return document.getElementById('vz-main').contains(document.activeElement);");
  assert.ok(inMain, JSON.stringify(next));
});

test("Routines with no Agent say what a routine is and lead to a new Agent, whose form closes with Escape", async () => {
  await clickNamed(app, ".vz-rail-item", "Routines");
  // The Routines screen itself, not its outline laid out out of sight.
  const empty = await waitWith(app, "the empty Routines screen", `const e = [...document.querySelectorAll(".vz-routines-page .vz-routines-empty")]
      .find((found) => !found.closest("[inert]"));
    return location.pathname === "/routines" && e?.querySelector("button") ? e.textContent : null;`);
  assert.match(empty, /No routines yet\./);
  assert.match(empty, /runs one of your Agents on a prompt of yours, on a schedule/);
  await painted(app);
  await app.screenshot("routines-empty");
  await clickNamed(app, ".vz-routines-empty button", "New Agent");
  await waitFocus("the new Agent's name", '(e) => e.getAttribute("aria-label") === "Agent name"');
  await type(app, 'textarea[aria-label="Agent purpose"]', "Half-typed");
  await app.session.press(kEscape);
  await waitGone("the closed form", 'form[aria-label="New Agent"]');
  const agents = await app.invoke("list_agent_arrangement", { request: { supportedSchemaVersion: 1 } });
  assert.deepEqual(agents.ok, [], "nothing made");
});

test("the routine editor takes the focus and closes with Escape", async () => {
  await createAgent(app, { name: "Digest writer", purpose: "Writes the morning digest." });
  await clickNamed(app, '[aria-label="Agent sections"] button', "Routines");
  await clickNamed(app, ".vz-routines-head button", "New routine");
  await waitFocus("the routine's name", '(e) => e.closest("form.vz-routine-editor") && e.tagName === "INPUT"');
  assert.equal((await focused()).within, "New routine");
  await painted(app);
  await app.screenshot("routine-editor");
  await app.session.press(kEscape);
  await waitGone("the closed editor", "form.vz-routine-editor");
});

test("a ticket's Run dialog offers the Agent made since the window started, and closes with Escape", async () => {
  await clickNamed(app, ".vz-rail-item", "Tickets");
  await clickNamed(app, ".vz-board-head button", "New task");
  await type(app, 'form[aria-label="New task"] input', "Write the notes");
  await clickNamed(app, 'form[aria-label="New task"] button', "Create task");
  await clickNamed(app, '[aria-label="Task ZTH-1"] button', "Run…");
  const offered = await waitWith(app, "the Agent offered", `const d = document.querySelector('[role=dialog][aria-label="Run ZTH-1"]');
    const agent = [...(d?.querySelectorAll("label") ?? [])].find((l) => l.textContent.startsWith("Agent"))?.querySelector("select");
    return agent && agent.value !== "" ? [...agent.options].map((o) => o.textContent) : null;`);
  assert.ok(offered.includes("Digest writer"), JSON.stringify(offered));
  await painted(app);
  await app.screenshot("run-dialog");
  await app.session.execute(`document.querySelector('[role=dialog][aria-label="Run ZTH-1"] select')?.focus(); return true;`);
  await app.session.press(kEscape);
  await waitGone("the closed dialog", '[role=dialog][aria-label="Run ZTH-1"]');

  const history = await waitWith(app, "the ticket's history", `const items = [...document.querySelectorAll('[aria-label="Task ZTH-1"] [aria-label="History"] li')];
    return items.length > 0 ? items.map((li) => li.textContent) : null;`);
  assert.match(history.at(-1), /You created the task$/);
  assert.doesNotMatch(history.join("\n"), /createdAt|uuid|T\d\d:\d\d:\d\d/);
  await painted(app);
  await app.screenshot("ticket");
});
