// A live call with Tavren from Settings, against the fake hosted service
// (vz-fake-hosted-service) over loopback TLS, signed in through Settings:
// with Tavren's memory and call review switched on, a call in which the user
// spoke and Tavren answered goes into the call journal when it ends, and its
// transcript goes to the service's review, whose answer is proposed in the
// Call review; the item kept is written to Tavren's memory file.
// Commands served: voice_live_session, voice_live_connect, voice_live_send,
// voice_live_close, tavren_persona_update, tavren_reflection_configure,
// tavren_journal_record, tavren_reflection_start, tavren_reflection_decide.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { clickNamed, type, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { accountText, enterHostedService, installBrowser, openSettings, startKeyring, startSignInService, tellService } from "./support/hosted.mjs";
import { until } from "./support/processes.mjs";

const kSaid = "I drink tea every morning before I start work";
const kAnswered = "Noted: tea in the morning.";
const kFact = "Drinks tea every morning";

let desktop;
let hosted;
let keyring;
let app;

async function relaunch() {
  await app?.quit();
  app = await desktop.launch();
  await app.ready();
}

before(async () => {
  desktop = await Desktop.start("call_review");
  hosted = await startSignInService(desktop);
  keyring = await startKeyring(desktop);
  installBrowser(desktop, hosted);
  await relaunch();
  for (const command of [
    { answer: { method: "POST", path: "/voice/live/session", body: JSON.stringify({ value: "t".repeat(43), model: "gpt-live-1" }) } },
    { socket: { path: "/voice/live/ws", protocol: "tavren-live" } },
    { answer: { method: "POST", path: "/voice/chat", body: JSON.stringify({ content: JSON.stringify({ builder: [kFact], notes: [], forget: [] }) }) } },
  ]) {
    assert.deepEqual(await tellService(hosted, command), { ok: true });
  }
});

after(async () => {
  if (process.exitCode) console.log(desktop?.programLog().split("\n").slice(-80).join("\n"));
  await app?.quit();
  await hosted?.child.stop();
  await keyring?.stop();
  await desktop?.stop();
});

const shown = (what, css, text) =>
  waitWith(app, what, `return document.querySelector(arguments[0])?.textContent.includes(arguments[1]) || null;`, [css, text], 60000);

function memoryFile(name) {
  const path = join(desktop.dataFolder, "Tavren", name);
  return existsSync(path) ? readFileSync(path, "utf8") : "";
}

test("signed in, Tavren's memory and call review are switched on", async () => {
  await enterHostedService(app, hosted);
  await relaunch();
  await openSettings(app);
  await clickNamed(app, ".vz-account button", "Sign in");
  await accountText(app, "Signed in as");
  // Settings read signed in, from the start.
  await relaunch();
  await openSettings(app);
  await accountText(app, "Signed in as");
  await clickNamed(app, ".vz-persona label.vz-check", "Remember calls (the journal and the review after a call)");
  await clickNamed(app, ".vz-persona button", "Save Tavren's settings");
  await shown("the saved settings", ".vz-persona-settings", "Saved.");
  await clickNamed(app, ".vz-persona-review label.vz-check", "Review my calls for things to remember");
  await waitWith(app, "call review on", `return document.querySelector(".vz-persona-review input[type=checkbox]")?.checked || null;`);
});

test("a call that ended is in the journal and its review is proposed, and what is kept is remembered", async () => {
  await clickNamed(app, ".vz-live-voice button", "Connect");
  await shown("the call connected", '.vz-live-voice [role="status"]', "Connected.");
  await type(app, '.vz-live-voice input[aria-label="Say to Tavren"]', kSaid);
  await clickNamed(app, ".vz-live-voice button", "Send");
  await until("the service to hear the user", async () => {
    const { messages } = await tellService(hosted, { socketMessages: true });
    return messages.some((message) => message.data === kSaid) || undefined;
  });
  await tellService(hosted, { socketFrame: { kind: "text", data: kAnswered } });
  await shown("Tavren's answer", ".vz-voice-events", kAnswered);
  await clickNamed(app, ".vz-live-voice button", "Close");
  await shown("the call closed", '.vz-live-voice [role="status"]', "Closed");

  await shown("the call in the journal", ".vz-persona-journal", kSaid);
  await shown("the proposal", ".vz-persona-pending", `Remember: ${kFact}`);
  await app.screenshot("review-proposed");
  const { requests } = await tellService(hosted, { requests: true });
  const review = requests.find((request) => request.method === "POST" && request.target === "/voice/chat");
  assert.ok(review, "the service was asked for a review");
  const input = JSON.parse(JSON.parse(review.body).messages[1].content);
  assert.deepEqual(input.call, [
    { speaker: "builder", text: kSaid },
    { speaker: "tavren", text: kAnswered },
  ]);

  await clickNamed(app, ".vz-persona-pending label.vz-radio", "Keep");
  await clickNamed(app, ".vz-persona-pending button", "Apply my choices");
  await until("the kept fact in USER.md", () => (memoryFile("USER.md") === kFact ? true : undefined), 30000);
  await waitWith(app, "the proposal gone", `return document.querySelector(".vz-persona-pending") ? null : true;`);
});
