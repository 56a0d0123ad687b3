// Turns the window did not start, followed in the chat it shows: the real
// window signed in to the fake hosted service with its relay, and the fake
// `claude` of the Agent tests on the program's path. A message the paired
// test phone sends into the open chat; a routine's Run now, its chat opened
// from its row while the routine runs; a mail wake of the Agent whose chats
// are open, which joins its strip as it starts. Each is seen as it runs,
// from its first piece, with its Stop, and whole once it ended.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { installAgentClaude, openAgent, storeMail } from "./support/agents.mjs";
import { clickNamed, feed, items, lastAssistant, newChat, openChatScreen, turnEnded, type, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { accountText, enterHostedService, installBrowser, openSettings, startKeyring, startSignInService, tellService } from "./support/hosted.mjs";
import { isRunning, until } from "./support/processes.mjs";
import { Phone, answerHello, deliverCommand, readPairingQr } from "./support/remote.mjs";
import { sql } from "./support/workspace.mjs";

let desktop;
let hosted;
let keyring;
let app;
let control;
let phone;
let reader;
let writer;

async function call(command, args = { request: { supportedSchemaVersion: 1 } }) {
  const answer = await app.invoke(command, args);
  assert.ok("ok" in answer, `${command}: ${JSON.stringify(answer.error)}`);
  return answer.ok;
}

const createAgent = (name) =>
  call("create_agent", { request: { supportedSchemaVersion: 1, name, engine: "claude-code", purpose: `${name} at work`, confirmedByBuilder: true } });

async function setMessaging(enabled) {
  const held = await call("agent_messaging_preference", {});
  await call("set_agent_messaging_preference", { request: { schemaVersion: 1, enabled, expectedRevision: held.revision } });
}

before(async () => {
  desktop = await Desktop.start("chat_follow");
  hosted = await startSignInService(desktop);
  await tellService(hosted, { relay: true });
  keyring = await startKeyring(desktop);
  desktop.opened = installBrowser(desktop, hosted);
  control = installAgentClaude(desktop);
  app = await desktop.launch();
  await app.ready();
  await enterHostedService(app, hosted);
  // Writer has mailed Reader, who is woken once messaging is on again.
  reader = await createAgent("Reader");
  writer = await createAgent("Writer");
  await setMessaging(false);
  await app.quit();
  const [message] = storeMail(desktop, [{ from: writer.id, to: reader.id, body: "Please look over the notes.", read: false }]);
  sql(desktop, `INSERT INTO agent_message_wake_intents VALUES ('${message}', '${reader.id}', 1);`);
  app = await desktop.launch();
  await app.ready();
  await openSettings(app);
  await clickNamed(app, ".vz-account button", "Sign in");
  await accountText(app, "Signed in as Ada (ada@example.com)");
});

after(async () => {
  if (process.exitCode || (app && !isRunning(app.pid))) console.log(desktop?.programLog().split("\n").slice(-120).join("\n"));
  await app?.quit();
  await phone?.child.stop();
  await hosted?.child.stop();
  await keyring?.stop();
  await desktop?.stop();
});

const remoteText = (text) =>
  app.waitFor(`Remote to show ${text}`, `return document.querySelector(".vz-remote")?.textContent.includes(arguments[0]) || null;`, 60000, [text]);

// Pairs the test phone with Control, from the QR code Settings shows;
// answers the phone's link.
async function pairPhone() {
  phone = new Phone();
  await clickNamed(app, ".vz-remote label.vz-check", "Remote");
  await answerHello(hosted, 1);
  await remoteText("Connected.");
  await clickNamed(app, ".vz-remote button", "Pair a phone");
  await app.waitFor("the QR code", 'return document.querySelector(".vz-remote-qr path") ? true : null;', 30000);
  const uri = await readPairingQr(app, desktop.shots);
  const claim = await phone.call({ op: "claim", uri });
  await tellService(hosted, {
    relayClaim: { pairingId: claim.pairing_id, claim: { phone_id: claim.phone_id, phone_name: "Test phone", phone_keys: claim.phone_keys, tag: claim.tag } },
  });
  await remoteText("Test phone wants to pair.");
  const shown = await app.session.execute('return document.querySelector(".vz-remote-verification")?.textContent ?? null;');
  await clickNamed(app, ".vz-remote label.vz-check", "Control");
  await clickNamed(app, ".vz-remote label.vz-check", `The phone shows ${shown}`);
  await clickNamed(app, ".vz-remote button", "Approve");
  const approved = await until("the pairing approved", async () => {
    const [pairing] = (await tellService(hosted, { relayState: true })).pairings;
    return pairing?.state === "approved" ? pairing : undefined;
  }, 60000, 250);
  const linked = await phone.call({ op: "grant", grant: approved.grant, pairing_id: claim.pairing_id });
  await answerHello(hosted, 2);
  await remoteText("Connected.");
  return linked.link_id;
}

// An Agent's page on one of its sections, from the Agents screen.
async function openAgentPage(name, section) {
  await clickNamed(app, ".vz-rail-item", "Agents");
  await app.waitFor("the Agents screen", 'return document.querySelector(".vz-agents-screen") ? true : null;');
  await openAgent(app, name, section);
}

// The open chat's Stop, present while its turn runs.
const stopShown = () =>
  waitWith(app, "the Stop of the turn", `return [...document.querySelectorAll(".vz-chat-view .vz-chat-composer button")]
    .some((b) => (b.getAttribute("aria-label") ?? b.textContent.trim()) === "Stop") || null;`);

test("a message the phone sends into the open chat is followed as it runs, with its Stop", async () => {
  const link = await pairPhone();
  await openChatScreen(app);
  const threadId = await newChat(app, "Hello");
  await lastAssistant(app, "Hello from Claude");
  await turnEnded(app);

  await deliverCommand(hosted, phone, link, 1, "chat.send", { threadID: threadId, text: "A slow answer from the phone, please" });
  await waitWith(app, "the phone's message", `return [...document.querySelectorAll(".vz-chat-view .vz-chat-item-user")]
    .some((e) => e.textContent.includes("A slow answer from the phone")) || null;`);
  await feed(control, "Read from");
  await lastAssistant(app, "Read from");
  await stopShown();
  await app.screenshot("phone-turn-live");
  await feed(control, " the phone.");
  await lastAssistant(app, "Read from the phone.");
  await feed(control, "END");
  await turnEnded(app);
  const texts = (await items(app)).map(([, text]) => text);
  assert.equal(texts.filter((text) => text === "Read from the phone.").length, 1, JSON.stringify(texts));
});

test("a routine run now is followed in its chat, opened from its row while it runs", async () => {
  await openAgentPage("Reader", "Routines");
  await clickNamed(app, ".vz-routines-head button", "New routine");
  await type(app, ".vz-routine-editor > label:first-of-type input", "Morning digest");
  await type(app, ".vz-routine-editor textarea", "Write the slow morning digest.");
  await clickNamed(app, ".vz-routine-editor button", "Create routine");
  await clickNamed(app, ".vz-routine button", "Run now");
  await clickNamed(app, ".vz-routine button.vz-link", "Open its chat");
  await feed(control, "Morning digest (first answer) He");
  await lastAssistant(app, "Morning digest (first answer) He");
  await stopShown();
  await feed(control, "llo");
  await lastAssistant(app, "Morning digest (first answer) Hello");
  await feed(control, "END");
  await turnEnded(app);
});

test("a mail wake of the Agent whose chats are open joins its strip and is followed, with its Stop", async () => {
  await openAgentPage("Reader", "Chats");
  await waitWith(app, "a chat of Reader open", 'return document.querySelector(".vz-agents-chats .vz-chat-view") ? true : null;');
  await setMessaging(true);
  const tab = '[aria-label="Agent chats"] [role=tab]';
  await waitWith(app, "the woken chat in the strip", `return [...document.querySelectorAll(arguments[0])]
    .some((t) => t.textContent.includes("Mail from Writer")) || null;`, [tab], 60000);
  await clickNamed(app, tab, "Mail from Writer");
  // The woken turn's fake answers one piece, then waits to be stopped.
  await lastAssistant(app, "Working on it");
  await stopShown();
  await app.screenshot("wake-turn-live");
  await clickNamed(app, ".vz-chat-view .vz-chat-composer button", "Stop");
  await turnEnded(app);
  await waitWith(app, "the stop noted", `return [...document.querySelectorAll(".vz-chat-view .vz-chat-item")]
    .some((e) => e.textContent.includes("Stopped by you.")) || null;`);
});
