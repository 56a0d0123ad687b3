// An agent seat in a workspace pane of the real window, under a window
// manager as on a desktop, with a fake `claude` on the program's search path
// that calls its hooks through the terminal host as Claude Code does: its
// tab is named after the program; while it asks for permission (or waits on
// a choice) its tab and its workspace's row are marked and, while the
// window is not focused, the window asks for the user; the symbols it draws
// are drawn with a font that has them; when it ends, the pane says so above
// the shell that took it over, whose name the tab then carries, as a plain
// shell's tab does.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";

import { waitWith } from "./support/chat.mjs";
import { installAgentClaude, launchClaudeSeat, painted, tellAgentClaude, xdotool } from "./support/agents.mjs";
import { Desktop } from "./support/desktop.mjs";
import { isRunning, until } from "./support/processes.mjs";
import { kPanes, runLine, storeWorkspaceAfterFirstRun, waitForPhase, waitForRow } from "./support/workspace.mjs";

const run = promisify(execFile);
const kWorkspaceId = "3f6a1c2e-8d4b-4e71-9a05-6b2c8e1d7f34";
// The symbols the fake draws (as Claude Code does), by code point.
const kGlyphs = ["23F5", "23BF", "23FA", "273B", "2722", "2733", "2736", "273D", "276F", "29C9", "25CF", "23AF"];

let desktop;
let control;
let app;
let other;
// The seat's terminal as the centre names it.
let seat;

before(async () => {
  desktop = await Desktop.start("agent_panes", { windowManager: true });
  control = installAgentClaude(desktop);
  await storeWorkspaceAfterFirstRun(desktop, kWorkspaceId, "harbor");
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode || (app && !isRunning(app.pid))) console.log(desktop?.programLog().split("\n").slice(-120).join("\n"));
  other?.kill();
  await app?.quit();
  await desktop?.stop();
});

const railWaits = () =>
  app.session.execute(`return document.querySelector('[data-workspace-id="${kWorkspaceId}"]').dataset.waiting !== undefined;`);

// The tabs' names and marks, once they are `want`.
function waitTabs(what, want) {
  return waitWith(
    app,
    what,
    `const tabs = [...document.querySelectorAll(".vz-tab")].map((tab) => ({
       name: tab.querySelector(".vz-tab-name").textContent, waiting: tab.dataset.waiting !== undefined }));
     return JSON.stringify(tabs) === arguments[0] ? tabs : null;`,
    [JSON.stringify(want)],
  );
}

// The program's window.
async function programWindow() {
  return (await xdotool(desktop, "search", "--onlyvisible", "--pid", String(app.pid))).split("\n")[0];
}

// Whether the program's window has its urgency hint set (XUrgencyHint, bit
// 8 of the flags of WM_HINTS).
async function urgent() {
  const window = await programWindow();
  const { stdout } = await run("xprop", ["-display", desktop.display.name, "-id", window, "-notype", "-f", "WM_HINTS", "32c", " $0\n", "WM_HINTS"]);
  const flags = Number(stdout.trim().split(/\s+/).at(-1));
  return (flags & 256) !== 0;
}

// The centre's records for agent terminals, newest first.
async function terminalRecords() {
  const answer = await app.invoke("notifications_snapshot", { request: { supportedSchemaVersion: 1 } });
  assert.ok(answer.ok, JSON.stringify(answer));
  return answer.ok.records.filter((record) => record.target.source === "codeTerminal");
}

// Tells the centre what the page shows: the one pane, focused or not.
function reportAttention(target, focused) {
  return app.invoke("notifications_report_attention", {
    request: {
      supportedSchemaVersion: 1,
      overlayUp: false,
      agentFace: null,
      codePanes: [target],
      focusedPaneId: focused ? target.id : null,
    },
  });
}

function tell() {
  tellAgentClaude(control);
}

function hookLog() {
  try {
    return readFileSync(join(desktop.home, "claude-hooks.jsonl"), "utf8").trim().split("\n").map((line) => JSON.parse(line));
  } catch {
    return [];
  }
}

test("a Claude Code seat's tab is named after the program", async () => {
  await launchClaudeSeat(app, kWorkspaceId);
  await waitForRow(app, 0, "fake claude code ready: .*--settings");
  await waitTabs("the tab named Claude Code", [{ name: "Claude Code", waiting: false }]);
  await until("the session's hook", async () => (hookLog().some((call) => call.event === "SessionStart") ? true : undefined));
});

test("while the agent asks for permission its tab and row are marked and the unfocused window asks for the user", async () => {
  // Another window takes the focus, as when the user works elsewhere.
  other = spawn("xmessage", ["-geometry", "+10+10", "elsewhere"], { env: { ...process.env, DISPLAY: desktop.display.name } });
  const elsewhere = await until("the other window", async () => (await xdotool(desktop, "search", "--name", "^xmessage$").catch(() => "")).split("\n")[0] || undefined);
  await app.click(".vz-terminal");
  await runLine(app, "ask permission when told");
  await waitForRow(app, 0, "claude heard: ask permission when told");
  await xdotool(desktop, "windowactivate", "--sync", elsewhere);
  assert.equal(await urgent(), false);
  tell();
  await waitForRow(app, 0, "Do you want to proceed\\?");
  await waitTabs("the marked tab", [{ name: "Claude Code", waiting: true }]);
  assert.equal(await railWaits(), true);
  await until("the urgency hint", async () => ((await urgent()) ? true : undefined));
  assert.deepEqual(
    hookLog().filter((call) => call.event === "Notification").map((call) => call.notification_type),
    ["permission_prompt"],
  );
  const [asked] = await until("the question in the inbox", async () => {
    const records = await terminalRecords();
    return records.length > 0 ? records : undefined;
  });
  assert.equal(asked.kind.kind, "needsInput");
  assert.equal(asked.isRead, false, "filed while the window was elsewhere");
  assert.equal(asked.isWaitingForInput, true);
  await painted(app);
  await app.screenshot("waiting");

  // The user comes back and answers: the marks and the hint go, and the
  // question the user now looks at is read and attended.
  await xdotool(desktop, "windowactivate", "--sync", await programWindow());
  await until("the hint taken back", async () => ((await urgent()) ? undefined : true));
  seat = asked.target;
  const attended = await until("the question attended", async () => {
    // The focus reaches the centre on its own; the page's reports after it.
    await reportAttention(seat, false);
    await reportAttention(seat, true);
    const record = (await terminalRecords()).find((r) => r.id === asked.id);
    return record?.isRead ? record : undefined;
  });
  assert.equal(attended.resolution, "attended");
  assert.equal(attended.isWaitingForInput, false);
  await app.click(".vz-terminal");
  await runLine(app, "yes");
  await waitForRow(app, 0, "claude heard: yes");
  await waitTabs("the tab without its mark", [{ name: "Claude Code", waiting: false }]);
  assert.equal(await railWaits(), false);
});

test("a choice the agent waits on marks its tab too, until the user answers", async () => {
  await runLine(app, "ask a choice");
  await waitTabs("the marked tab", [{ name: "Claude Code", waiting: true }]);
  assert.equal(hookLog().filter((call) => call.event === "Notification").at(-1).notification_type, "agent_needs_input");
  // The user is on the pane of the focused window: filed read.
  const [choice] = await until("the choice in the inbox", async () => {
    const records = await terminalRecords();
    return records.length > 1 ? records : undefined;
  });
  assert.deepEqual(choice.target, seat);
  assert.equal(choice.isRead, true);
  await runLine(app, "the second");
  await waitTabs("the tab without its mark", [{ name: "Claude Code", waiting: false }]);
});

test("the symbols the agent draws are drawn with a font that has them", async () => {
  await runLine(app, "draw glyphs");
  const pane = await waitForRow(app, 0, "^glyphs: ");
  const row = pane.rows.find((r) => r.startsWith("glyphs: "));
  assert.equal(row, `glyphs: ${kGlyphs.map((hex) => String.fromCodePoint(parseInt(hex, 16))).join(" ")}`);
  // Each symbol drawn in the terminal's fonts, against a code point that no
  // font has (drawn as the missing-glyph box) and against nothing at all.
  const drawn = await app.session.execute(
    `const fonts = getComputedStyle(document.querySelector(".vz-terminal .xterm-rows")).fontFamily;
     const canvas = document.createElement("canvas");
     canvas.width = canvas.height = 48;
     const context = canvas.getContext("2d", { willReadFrequently: true });
     const draw = (text) => {
       context.clearRect(0, 0, 48, 48);
       context.font = "32px " + fonts;
       context.textBaseline = "top";
       context.fillText(text, 4, 4);
       return context.getImageData(0, 0, 48, 48).data.filter((_, i) => i % 4 === 3).join(",");
     };
     const missing = draw("\\u0378");
     const blank = draw("");
     return { fonts, drawn: arguments[0].map((hex) => {
       const picture = draw(String.fromCodePoint(parseInt(hex, 16)));
       return [hex, picture !== missing && picture !== blank];
     }) };`,
    [kGlyphs],
  );
  assert.match(drawn.fonts, /Symbola/);
  assert.deepEqual(drawn.drawn, kGlyphs.map((hex) => [hex, true]));
  await painted(app);
  await app.screenshot("glyphs");
});

test("when the agent ends, the pane says so above the shell that took over, and the tab takes the shell's name", async () => {
  await runLine(app, "exit 0");
  const line = await app.waitFor("the hand-back line", 'return document.querySelector(".vz-pane-handback")?.textContent ?? null;');
  assert.equal(line, "Claude Code ended (exit 0). This is now a shell.");
  // The shell draws over the agent's last screen: the name ends at its "/".
  await runLine(app, 's=$(basename -- "$0"); echo "shell=${s#-}/"');
  const pane = await waitForRow(app, 0, "^shell=[a-z]+/");
  const shell = pane.rows.map((r) => /^shell=([a-z]+)\//.exec(r)).find(Boolean)[1];
  await waitTabs("the tab named after the shell", [{ name: shell, waiting: false }]);
  assert.equal((await app.session.execute(kPanes))[0].phase, "running");
  await painted(app);
  await app.screenshot("handed-back");

  // A click puts the line away.
  await app.click(".vz-pane-handback");
  assert.equal(await app.session.execute('return document.querySelector(".vz-pane-handback") ? true : false;'), false);

  // A plain shell's tab carries its shell's name.
  await app.click(".vz-tab-new");
  await waitForPhase(app, 1, "running");
  await waitTabs("two shells' tabs", [{ name: shell, waiting: false }, { name: shell, waiting: false }]);
});
