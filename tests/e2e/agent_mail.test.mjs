// An Agent's mail in the real window. No Agent can send yet, so the mail is
// stored in the database before the program starts, as the program stores
// it: 23 messages to one Agent (from two Agents and one that was deleted,
// the newest three still waiting) and one to another. The inbox shows them
// newest first, twenty a page, as the core cleans them; the messaging
// switch goes off and on, and a change made behind the page is refused by
// the switch until a refresh.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { clickNamed, waitWith } from "./support/chat.mjs";
import { openAgent, painted, storeMail } from "./support/agents.mjs";
import { Desktop } from "./support/desktop.mjs";
import { isRunning } from "./support/processes.mjs";

const kSentence = "Agent messaging could not be loaded or updated. Refresh and try again.";
const kGone = "0190c4f2-dead-4000-8000-000000000001";

let desktop;
let app;

async function call(command, args) {
  const answer = await app.invoke(command, args);
  assert.ok("ok" in answer, `${command}: ${JSON.stringify(answer.error)}`);
  return answer.ok;
}

const create = (name) =>
  call("create_agent", { request: { supportedSchemaVersion: 1, name, engine: "claude-code", purpose: `${name} at work`, confirmedByBuilder: true } });

before(async () => {
  desktop = await Desktop.start("agent_mail");
  app = await desktop.launch();
  await app.ready();
  const [reader, writer, critic] = [await create("Reader"), await create("Writer"), await create("Critic")];
  await app.quit();

  const senders = [writer.id, critic.id, kGone];
  const mail = Array.from({ length: 23 }, (_, i) => ({
    from: senders[i % 3],
    to: reader.id,
    body: `Note ${i + 1} for Reader`,
    read: i < 20,
  }));
  // Tabs and line breaks stay; a direction override does not.
  mail[21].body = "Findings:\n\t1. the cache\n\t2. the \u202Eindex";
  mail.push({ from: reader.id, to: writer.id, body: "For Writer only", read: false });
  storeMail(desktop, mail);

  app = await desktop.launch();
  await app.ready();
  if (!(await app.session.execute('return document.querySelector(".vz-agents-screen") !== null;'))) await clickNamed(app, ".vz-rail-item", "Agents");
  await app.waitFor("the Agents screen", 'return document.querySelector(".vz-agents-screen") ? true : null;');
});

after(async () => {
  if (process.exitCode || (app && !isRunning(app.pid))) console.log(desktop?.programLog().split("\n").slice(-120).join("\n"));
  await app?.quit();
  await desktop?.stop();
});

const shown = () =>
  app.session.execute(`return [...document.querySelectorAll('[aria-label="Messages"] > li')].map((li) => ({
    sender: li.querySelector(".vz-agents-inbox-sender").textContent,
    body: li.querySelector(".vz-agents-inbox-body").textContent,
    delivered: li.dataset.delivered !== undefined,
  }));`);

function waitCount(n) {
  return waitWith(app, `${n} messages`, `return document.querySelectorAll('[aria-label="Messages"] > li').length === ${n} || null;`);
}

test("the inbox shows an Agent's stored mail newest first, a page at a time", async () => {
  await openAgent(app, "Reader", "Mail");
  await waitCount(20);
  const first = await shown();
  assert.deepEqual(first.slice(0, 4), [
    { sender: "Critic", body: "Note 23 for Reader", delivered: false },
    { sender: "Writer", body: "Findings:\n\t1. the cache\n\t2. the index", delivered: false },
    { sender: "Deleted agent", body: "Note 21 for Reader", delivered: false },
    { sender: "Critic", body: "Note 20 for Reader", delivered: true },
  ]);
  assert.equal(first.at(-1).body, "Note 4 for Reader");
  await painted(app);
  await app.screenshot("inbox");

  await clickNamed(app, ".vz-agents-inbox button", "Show older mail");
  await waitCount(23);
  const all = await shown();
  assert.deepEqual(all.slice(20).map((m) => m.body), ["Note 3 for Reader", "Note 2 for Reader", "Note 1 for Reader"]);
  assert.ok(!all.some((m) => m.body === "For Writer only"));
  assert.equal(await app.session.execute('return document.querySelector(".vz-agents-inbox-older");'), null);
  await painted(app);
  await app.screenshot("inbox-older");

  await openAgent(app, "Writer", "Mail");
  await waitCount(1);
  assert.deepEqual(await shown(), [{ sender: "Reader", body: "For Writer only", delivered: false }]);
});

const kSwitch = 'input[aria-label="Agents may message each other"]';
const switchState = () => app.session.execute(`const box = document.querySelector('${kSwitch}'); return box && { checked: box.checked, disabled: box.disabled };`);

function waitSwitch(checked) {
  return waitWith(app, `messaging ${checked ? "on" : "off"}`, `const box = document.querySelector('${kSwitch}'); return box && !box.disabled && box.checked === arguments[0] || null;`, [checked]);
}

test("the messaging switch goes off and on, and a change behind the page is refused by it", async () => {
  await waitSwitch(true);
  await app.click(kSwitch);
  await waitSwitch(false);
  assert.equal((await call("agent_messaging_preference", {})).enabled, false);
  await painted(app);
  await app.screenshot("messaging-off");
  await app.click(kSwitch);
  await waitSwitch(true);
  const stored = await call("agent_messaging_preference", {});
  assert.equal(stored.enabled, true);

  // Another window switches it off meanwhile; the page still shows it on.
  await call("set_agent_messaging_preference", { request: { schemaVersion: 1, enabled: false, expectedRevision: stored.revision } });
  await app.click(kSwitch);
  const refusal = await waitWith(app, "the refusal", 'return document.querySelector(\'[aria-label="Agent messaging"] [role=alert]\')?.textContent || null;');
  assert.equal(refusal, kSentence);
  assert.deepEqual(await switchState(), { checked: true, disabled: false });
  await painted(app);
  await app.screenshot("messaging-refused");

  await clickNamed(app, '[aria-label="Agent messaging"] button', "Refresh");
  await waitSwitch(false);
  await waitWith(app, "the refusal gone", 'return document.querySelector(\'[aria-label="Agent messaging"] [role=alert]\') ? null : true;');
  await app.click(kSwitch);
  await waitSwitch(true);
  assert.equal((await call("agent_messaging_preference", {})).enabled, true);
});
