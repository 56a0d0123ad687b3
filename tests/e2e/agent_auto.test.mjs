// Auto on a standing Agent's terminal, signed in to the fake hosted service
// (vz-fake-hosted-service), whose next-step script answers "turn 1"
// to "turn 3" and then done for the task "Three turns", and "goodbye" for
// any other; in the dream mode it moves on to a next objective, prompts
// once and is done. The Agent's program is a fake `gemini` that echoes each
// line it reads and quits on "goodbye": the run types each prompt into the
// pane, gives it a fresh terminal for the next objective, and stops by
// itself once the agent has exited.

import assert from "node:assert/strict";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { createAgent, openAgent } from "./support/agents.mjs";
import { clickNamed, type, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { accountText, enterHostedService, installBrowser, openSettings, startKeyring, startSignInService, tellService } from "./support/hosted.mjs";
import { kPanes, waitForRow } from "./support/workspace.mjs";

let desktop;
let hosted;
let keyring;
let app;

function installGemini() {
  const bin = join(desktop.home, ".local", "bin");
  mkdirSync(bin, { recursive: true });
  const program = join(bin, "gemini");
  writeFileSync(
    program,
    '#!/bin/sh\necho "fake gemini ready"\nwhile IFS= read -r line; do echo "gemini heard: $line"; case "$line" in *goodbye*) exit 0;; esac; done\n',
  );
  chmodSync(program, 0o755);
}

async function relaunch() {
  await app?.quit();
  app = await desktop.launch();
  await app.ready();
}

// Auto's sentence once its run has ended.
const autoSentence = () =>
  waitWith(app, "Auto's sentence", `return document.querySelector('[aria-label="Auto"] .vz-hint')?.textContent || null;`, [], 60000);

async function startAuto(task, mode = "task") {
  await app.click(`select[aria-label="Auto mode"] option[value="${mode}"]`);
  if (mode === "task") await type(app, 'input[aria-label="Auto task"]', task);
  await clickNamed(app, '[aria-label="Auto"] button', "Start Auto");
}

// The bodies of the service's Auto requests so far.
async function autoTurns() {
  const { requests } = await tellService(hosted, { requests: true });
  return requests.filter((request) => request.target === "/autopilot/next").map((request) => JSON.parse(request.body));
}

const kDream = [
  { action: "advance", objective: "Objective two", prompt: "Begin objective two" },
  { action: "prompt", prompt: "dream turn" },
  { action: "complete", reason: "dreams done" },
];

before(async () => {
  desktop = await Desktop.start("agent_auto");
  installGemini();
  hosted = await startSignInService(desktop);
  keyring = await startKeyring(desktop);
  installBrowser(desktop, hosted);
  await relaunch();
  await enterHostedService(app, hosted);
  await relaunch();
  await openSettings(app);
  await clickNamed(app, ".vz-account button", "Sign in");
  await accountText(app, "Signed in as");
});

after(async () => {
  if (process.exitCode) console.log(desktop?.programLog().split("\n").slice(-80).join("\n"));
  await app?.quit();
  await hosted?.child.stop();
  await keyring?.stop();
  await desktop?.stop();
});

test("Auto types three turns into the Agent's terminal and ends when the service says done", async () => {
  await clickNamed(app, ".vz-rail-item", "Agents");
  await createAgent(app, { name: "Pilot", purpose: "Follow Auto", engine: "gemini" });
  await openAgent(app, "Pilot", "Terminal");
  await waitForRow(app, 0, "fake gemini ready");
  await startAuto("Three turns");
  for (const turn of [1, 2, 3]) await waitForRow(app, 0, `gemini heard: .*turn ${turn}`);
  assert.equal(await autoSentence(), "Auto finished: three turns done");
  const rows = (await app.session.execute(kPanes))[0].rows.filter((row) => row.includes("gemini heard:"));
  assert.equal(rows.filter((row) => /turn \d/.test(row)).length, 3, JSON.stringify(rows));
  await app.screenshot("three-turns");
});

test("Auto stops with a sentence once the Agent's program has exited", async () => {
  await startAuto("Say goodbye");
  await waitForRow(app, 0, "gemini heard: .*goodbye");
  assert.equal(await autoSentence(), "The agent is no longer running, so Auto stopped.");
  const rows = (await app.session.execute(kPanes))[0].rows.filter((row) => row.includes("gemini heard:") && row.includes("goodbye"));
  assert.equal(rows.length, 1, "nothing was typed after the agent exited");
  await app.screenshot("agent-exited");
});

test("Auto in the dream mode gives the Agent a fresh terminal with the next objective and goes on in it", async () => {
  await tellService(hosted, {
    autopilot: { task: "Three turns", prompts: ["turn 1", "turn 2", "turn 3"], done: "three turns done", otherwise: "goodbye", modes: { dream: kDream } },
  });
  // The program exited in the test before: a new terminal for the Agent.
  await clickNamed(app, ".vz-terminal-ended button", "Restart");
  await waitForRow(app, 0, "fake gemini ready");
  const before = (await app.session.execute(kPanes))[0].session;
  const asked = (await autoTurns()).length;
  await startAuto("", "dream");
  await waitForRow(app, 0, "gemini heard: .*Objective two");
  await waitForRow(app, 0, "gemini heard: .*dream turn");
  assert.equal(await autoSentence(), "Auto finished: dreams done");
  const after = (await app.session.execute(kPanes))[0];
  assert.notEqual(after.session, before, "the next objective runs in a new terminal");
  const turns = (await autoTurns()).slice(asked);
  assert.deepEqual(turns.map((turn) => [turn.mode, turn.task, turn.objective]), [
    ["dream", "", null],
    ["dream", "", "Objective two"],
    ["dream", "", "Objective two"],
  ]);
  await app.screenshot("dream");
});
