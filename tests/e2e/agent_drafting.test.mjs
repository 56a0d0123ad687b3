// Create with AI on the Agents screen, against the fake hosted service
// (vz-fake-hosted-service) over loopback TLS: a plain sentence while no
// hosted service is set up; then, signed in through Settings, a draft that
// hangs shows its progress and is cancelled, a rate-limited one says so in
// its sentence, an unreadable one's hosted row is cleaned up from the page,
// and a drafted name and brief are accepted into a new Agent that runs the
// program picked. The service saw every draft's seed.
// Commands served: hosted_service_settings, draft_agent_with_ai,
// cancel_agent_draft, retry_agent_draft_cleanup, accept_agent_draft,
// list_agent_profiles, get_agent_availability.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { painted, waitRail } from "./support/agents.mjs";
import { clickNamed, installFakeClaude, installFakeCodex, type, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { accountText, enterHostedService, installBrowser, openSettings, startKeyring, startSignInService, tellService } from "./support/hosted.mjs";

const kSeed = "Reviews each pull request for security problems";
const kBrief = "Reads every pull request for injection, secrets and unsafe paths.\nFlags what it finds, with the line.";
const kDrafted = JSON.stringify({
  success: true,
  data: { draft: { name: "Sentinel", description: kBrief, systemPrompt: "You review pull requests." }, agent: null },
});

// A draft the desktop cannot read, which left a row on the service.
const kUnreadable = JSON.stringify({
  success: true,
  data: { draft: { name: "Half" }, agent: { id: "row-7", name: "Half", description: null, systemPrompt: "p" } },
});

let desktop;
let hosted;
let keyring;
let app;

// A screenshot of what the page shows now, painted.
async function shot(name) {
  await painted(app);
  await app.screenshot(name);
}

async function relaunch() {
  await app?.quit();
  app = await desktop.launch();
  await app.ready();
}

const scriptDraft = (answer) => tellService(hosted, { answer: { method: "POST", path: "/agents/ai", ...answer } });

// Opens the New Agent page, where Create with AI sits above the form.
async function openNewAgent() {
  await clickNamed(app, ".vz-rail-item", "Agents");
  await clickNamed(app, ".vz-agents-new", "New Agent");
}

async function startDraft(engine) {
  await type(app, 'textarea[aria-label="Agent idea"]', kSeed);
  const option = `select[aria-label="Drafted Agent program"] option[value="${engine}"]`;
  await app.waitFor(`the program ${engine} to pick`, `return document.querySelector(arguments[0]) ? true : null;`, 30000, [option]);
  await app.click(option);
  await clickNamed(app, '[aria-label="Create with AI"] button', "Draft with AI");
}

const failureShown = (text) =>
  waitWith(app, `the sentence ${text}`, `return document.querySelector('[aria-label="Create with AI"] [role="alert"]')?.textContent === arguments[0] || null;`, [text]);

const failureText = () =>
  waitWith(app, "the Create with AI failure", `return document.querySelector('[aria-label="Create with AI"] [role="alert"]')?.textContent || null;`);

before(async () => {
  desktop = await Desktop.start("agent_drafting");
  installFakeClaude(desktop);
  installFakeCodex(desktop);
  hosted = await startSignInService(desktop);
  keyring = await startKeyring(desktop);
  installBrowser(desktop, hosted);
  await relaunch();
});

after(async () => {
  if (process.exitCode) console.log(desktop?.programLog().split("\n").slice(-80).join("\n"));
  // The service goes first: it ends the draft left hanging.
  await hosted?.child.stop();
  await app?.quit();
  await keyring?.stop();
  await desktop?.stop();
});

test("without a hosted service Create with AI says so instead of offering the action", async () => {
  await openNewAgent();
  await waitWith(app, "the no-service sentence", `return document.querySelector(".vz-agents-ai")?.textContent.includes(arguments[0]) || null;`, [
    "Create with AI needs the hosted service, and none is set up for this copy of Velmora.",
  ]);
  assert.equal(await app.session.execute('return document.querySelector(\'textarea[aria-label="Agent idea"]\') === null;'), true);
  await shot("no-hosted-service");

  await enterHostedService(app, hosted);
  await relaunch();
  await openSettings(app);
  await clickNamed(app, ".vz-account button", "Sign in");
  await accountText(app, "Signed in as");
});

test("a hanging draft shows its progress and is cancelled; refused drafts show their sentences and a left row is cleaned up", async () => {
  await openNewAgent();
  await scriptDraft({ hang: true });
  await startDraft("codex");
  await waitWith(app, "the drafting progress", `return document.querySelector('[aria-label="Create with AI"] [role="status"]')?.textContent.startsWith("Drafting the Agent") || null;`);
  await shot("drafting");
  await clickNamed(app, '[aria-label="Create with AI"] [role="status"] button', "Cancel");
  await app.waitFor("the seed box again", `return document.querySelector('textarea[aria-label="Agent idea"]')?.value === arguments[0] || null;`, 30000, [kSeed]);

  await scriptDraft({ status: 429, body: '{"success":false}' });
  await clickNamed(app, '[aria-label="Create with AI"] button', "Draft with AI");
  assert.equal(await failureText(), "Create with AI is rate limited. Try again shortly.");
  await shot("rate-limited");

  // The row an unreadable draft left is deleted before the next draft; while
  // the service refuses that, the page asks for the clean-up, and its button
  // retries it.
  await tellService(hosted, { answer: { method: "DELETE", path: "/agents/row-7", status: 503 } });
  await scriptDraft({ body: kUnreadable });
  await clickNamed(app, '[aria-label="Create with AI"] button', "Draft with AI");
  await failureShown("Create with AI returned an unreadable draft.");
  await clickNamed(app, '[aria-label="Create with AI"] button', "Draft with AI");
  await failureShown("Clean up the abandoned hosted draft before continuing.");
  await shot("cleanup-required");
  await tellService(hosted, { answer: { method: "DELETE", path: "/agents/row-7", status: 204, body: "" } });
  await clickNamed(app, '[aria-label="Create with AI"] button', "Clean up");
  await app.waitFor("the clean-up to clear the sentence", `return document.querySelector('[aria-label="Create with AI"] [role="alert"]') === null || null;`);
  const { requests } = await tellService(hosted, { requests: true });
  const deletes = requests.filter((r) => r.method === "DELETE" && r.target === "/agents/row-7");
  assert.ok(deletes.length >= 2, JSON.stringify(deletes));
});

test("a drafted name and brief are accepted into a new Agent running the program picked", async () => {
  await scriptDraft({ body: kDrafted });
  await startDraft("codex");
  await waitWith(app, "the draft", `const section = document.querySelector('[aria-label="Create with AI"]');
    return section?.querySelector(".vz-agents-ai-name")?.textContent === "Sentinel" &&
      section.querySelector(".vz-agents-ai-brief")?.textContent === arguments[0] || null;`, [kBrief]);
  await shot("drafted");
  await clickNamed(app, '[aria-label="Create with AI"] button', "Accept");
  await waitWith(app, "the new Agent's page", 'return document.querySelector(".vz-agents-detail-title")?.textContent === "Sentinel" || null;');
  await waitRail(app, ["Sentinel"]);
  await shot("accepted");

  const profiles = await app.invoke("list_agent_profiles", { request: { supportedSchemaVersion: 1 } });
  assert.ok("ok" in profiles, JSON.stringify(profiles.error));
  assert.deepEqual(profiles.ok.map(({ name, engine, brief }) => ({ name, engine, brief })), [{ name: "Sentinel", engine: "codex", brief: kBrief }]);

  // Each draft that was begun went to the service with the seed, signed in.
  const { requests } = await tellService(hosted, { requests: true });
  const drafts = requests.filter((r) => r.method === "POST" && r.target === "/agents/ai");
  assert.equal(drafts.length, 4, JSON.stringify(drafts));
  for (const sent of drafts) {
    assert.deepEqual(JSON.parse(sent.body), { prompt: kSeed, commit: true });
    assert.match(sent.headers.authorization, /^Bearer \S+/);
  }
});
