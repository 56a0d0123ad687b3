// The plan-usage meter in the title bar of the real window: it follows the
// accounts the window shows. A chat with Claude Code brings its account's
// row (no reading yet: Claude Code reports by itself); a fake `claude` in a
// workspace seat reports its plan usage through the status-line command of
// its launch, as Claude Code does, and the gauge and its popover show the
// reading; with the program's wall clock moved eleven minutes on, the
// reading shows as stale until the next status line; the chat screen's chat
// on the same account shows that reading once the pane is out of sight. A
// chat with Codex, whose home is not there yet, has no reading yet either;
// once the home is there the popover asks at once, and shows why the real
// Codex app-server gave none (it cannot reach its service here), then the
// reading the fake one gives.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { installAgentClaude, launchClaudeSeat } from "./support/agents.mjs";
import { clickNamed, openChatScreen, startChat } from "./support/chat.mjs";
import { movableClock } from "./support/clock_shift.mjs";
import { Desktop } from "./support/desktop.mjs";
import { isRunning } from "./support/processes.mjs";
import { runLine, storeWorkspaceAfterFirstRun, waitForRow } from "./support/workspace.mjs";

const kWorkspaceId = "8b1e4c7a-2d5f-4a93-b6e0-1c9f3a7d2e58";
const kGauge = '.vz-usage-meter > button[aria-label="Plan usage"]';

let desktop;
let clock;
let app;

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures", "fake_engines");
// The real Codex of the agent program tests, when it is installed.
const kRealCodex = fileURLToPath(new URL("../agent_programs/node_modules/@openai/codex/bin/codex.js", import.meta.url));

// A fake `codex`: chats as chat_codex.py, and serves "codex app-server" as
// codex_app_server.py does, or as the real Codex while the file
// real-app-server is in the home.
function installCodex(desktop) {
  const bin = join(desktop.home, ".local", "bin");
  mkdirSync(bin, { recursive: true });
  const control = join(desktop.home, "codex-app-server");
  mkdirSync(control, { recursive: true });
  const program = join(bin, "codex");
  writeFileSync(
    program,
    `#!/bin/sh
if [ "$1" = app-server ]; then
  if [ -e '${join(desktop.home, "real-app-server")}' ]; then exec '${process.execPath}' '${kRealCodex}' "$@"; fi
  exec /usr/bin/python3 '${join(fixtures, "codex_app_server.py")}' '${control}' "$@"
fi
exec /usr/bin/python3 '${join(fixtures, "chat_codex.py")}' '${join(desktop.home, "codex-control")}' "$@"
`,
  );
  chmodSync(program, 0o755);
}

before(async () => {
  desktop = await Desktop.start("usage_meter");
  installAgentClaude(desktop);
  installCodex(desktop);
  clock = movableClock(desktop);
  await storeWorkspaceAfterFirstRun(desktop, kWorkspaceId, "harbor");
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode || (app && !isRunning(app.pid))) console.log(desktop?.programLog().split("\n").slice(-80).join("\n"));
  await app?.quit();
  await desktop?.stop();
});

// The gauge as it stands once it is `want` ({text, note}), null for none.
function waitGauge(what, want) {
  return app.waitFor(
    what,
    `const gauge = document.querySelector(arguments[0]);
     const now = gauge ? { text: gauge.textContent, note: gauge.dataset.note ?? null } : null;
     return JSON.stringify(now) === arguments[1] || null;`,
    60000,
    [kGauge, JSON.stringify(want)],
  );
}

// The popover's text, opened by the gauge (and kept in a screenshot when
// named) and closed again.
async function popoverText(shot = null) {
  await app.click(kGauge);
  const text = await app.waitFor(
    "the usage popover",
    'return document.querySelector(".vz-usage-meter [role=dialog]")?.textContent || null;',
  );
  if (shot !== null) await app.screenshot(shot);
  await app.click(kGauge);
  return text;
}

test("no meter while the window shows no account", async () => {
  await app.waitFor("the title bar", 'return document.querySelector(".vz-titlebar") ? true : null;');
  assert.equal(await app.session.execute(`return document.querySelector(${JSON.stringify(kGauge)}) === null;`), true);
});

test("the open chat's account has a row until the chat screen is left", async () => {
  await openChatScreen(app);
  await startChat(app, "claude");
  await waitGauge("the chat's account, not read yet", { text: "no reading yet", note: "no reading yet" });
  assert.match(await popoverText(), /^Claude Code.*no reading yet/);
  await clickNamed(app, ".vz-rail-item", "Tickets"); // no chat is open there
  await waitGauge("no account shown", null);
});

test("a Claude Code pane's status line moves the meter, which goes stale with time", async () => {
  await launchClaudeSeat(app, kWorkspaceId);
  await waitForRow(app, 0, "fake claude code ready");
  await app.click(".vz-terminal");
  await waitGauge("the pane's account, not read yet", { text: "no reading yet", note: "no reading yet" });

  await runLine(app, "report usage 37");
  await waitGauge("the first reading", { text: "37%", note: null });
  const live = await popoverText("live");
  assert.match(live, /5-hour · 37% · resets in 2 h 5\d min/);
  assert.match(live, /Weekly · 20% · resets in 4 d 2 h/);
  assert.doesNotMatch(live, /stale/);

  clock.shift(11 * 60_000);
  await waitGauge("the reading gone stale", { text: "37%", note: "stale" });
  assert.match(await popoverText("stale"), /stale.*5-hour · 37%/);

  await app.click(".vz-terminal");
  await runLine(app, "report usage 45");
  await waitGauge("a fresh reading", { text: "45%", note: null });
});

test("the chat in front shows its account's reading once the pane is out of sight", async () => {
  await openChatScreen(app);
  await startChat(app, "claude");
  // The chat runs on the user's own Claude Code account: the one the pane
  // reported for, whose reading the core holds.
  await waitGauge("the chat's account with its reading", { text: "45%", note: null });
  assert.match(await popoverText("chat"), /^Claude Code5-hour · 45% · resets in 2 h 5\d min/);
  await clickNamed(app, ".vz-rail-item", "Tickets");
  await waitGauge("no account shown", null);
});

test("a Codex chat's meter says why it has no reading, and asks again when the popover opens", async (t) => {
  const home = join(desktop.home, ".codex");
  rmSync(home, { recursive: true, force: true });
  await openChatScreen(app);
  await startChat(app, "codex");
  // Codex has not run here: there is no home to ask in yet.
  await waitGauge("the Codex account, with no home yet", { text: "no reading yet", note: "no reading yet" });

  // Its first run makes the home; the user's own ask is not held by the
  // minute between the window's asks. The real app-server is signed in to
  // nothing and cannot reach its service, and says so at once.
  mkdirSync(home, { recursive: true });
  if (existsSync(kRealCodex)) {
    writeFileSync(join(desktop.home, "real-app-server"), "");
    await app.click(kGauge);
    await app.waitFor(
      "why there is no reading",
      `return document.querySelector(".vz-usage-meter [role=dialog]")?.textContent === arguments[0] || null;`,
      30000,
      ["CodexunavailablePlan usage couldn't be refreshed. Try again in a minute."],
    );
    await app.screenshot("codex-unavailable");
    await app.click(kGauge);
    rmSync(join(desktop.home, "real-app-server"));
  } else {
    t.diagnostic("the real Codex is not installed (tests/agent_programs): only the fake app-server is asked");
  }
  await app.click(kGauge);
  await waitGauge("the reading the fake app-server gives", { text: "12%", note: null });
  await app.click(kGauge);
});
