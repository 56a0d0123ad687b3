// Pairing a phone from Settings, Remote against the fake hosted service and
// its relay on one origin (vz-fake-hosted-service over loopback TLS), signed
// in as the account test signs in: Remote switched on, a pairing begun, its
// QR code read back with zbarimg from a screenshot of the window, the test
// phone (tests/support/remote_phone/phone.py) claiming with the URI it
// carries, the same six digits in the window and on the phone, an approval
// with "Read files" and "Approve", the phone listed with approvals armed.
// Then a general chat of the scripted protocol agent as OpenCode asks to
// run a command; the phone opens the approval the computer mirrored to it,
// decides it with an attestation that the relay verifies, and the window
// shows the turn going on and the decision in Settings. A message the phone
// sends into a chat without Control is refused, and Settings says it needed
// Control. Last the phone is removed. The relay socket's hello and
// deliveries are sent by the test as the relay would, the hello listing the
// links the relay holds.
//
// With VZ_MEASURE_REMOTE=1 it also reports the web process's processor time
// over 60 s with the page open and the time from the pairing's reply to the
// QR code's first frame (figures, not checks).

import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { chooseSetting, clickNamed, lastAssistant, openChatScreen, send, startChat, turnEnded, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { accountText, enterHostedService, installBrowser, openSettings, startKeyring, startSignInService, tellService } from "./support/hosted.mjs";
import { cpuSeconds, threadSeconds, webProcesses } from "./support/process_figures.mjs";
import { until } from "./support/processes.mjs";
import { Phone, answerHello, readPairingQr } from "./support/remote.mjs";

const kScriptedAgent = fileURLToPath(new URL("../fixtures/acp/scripted_agent.py", import.meta.url));
const kPhoneName = "Test phone";

let desktop;
let hosted;
let keyring;
let app;
let phone;
// The phone's claim and its link, once made.
let claim;
let linked;

const remoteText = (text) =>
  app.waitFor(`Remote to show ${text}`, `return document.querySelector(".vz-remote")?.textContent.includes(arguments[0]) || null;`, 60000, [text]);
// A screenshot with Settings, Remote in view.
async function shootRemote(name) {
  await app.session.execute('document.querySelector(".vz-remote")?.scrollIntoView({ block: "start" }); return true;');
  await app.screenshot(name);
}
const clickRemote = (name) => clickNamed(app, ".vz-remote button", name);
const tickRemote = (label) => clickNamed(app, ".vz-remote label.vz-check", label);

before(async () => {
  desktop = await Desktop.start("remote_pairing");
  hosted = await startSignInService(desktop);
  await tellService(hosted, { relay: true });
  keyring = await startKeyring(desktop);
  desktop.opened = installBrowser(desktop, hosted);
  installScriptedOpencode(desktop);
  app = await desktop.launch();
  await app.ready();
  await enterHostedService(app, hosted);
  await app.quit();
  app = await desktop.launch();
  await app.ready();
  await openSettings(app);
  await clickNamed(app, ".vz-account button", "Sign in");
  await accountText(app, "Signed in as Ada (ada@example.com)");
  phone = new Phone();
});

after(async () => {
  if (process.exitCode) console.log(desktop?.programLog().split("\n").filter((line) => /remote|approval|acp/i.test(line)).slice(-60).join("\n"));
  await app?.quit();
  await phone?.child.stop();
  await hosted?.child.stop();
  await keyring?.stop();
  await desktop?.stop();
});

test("a phone pairs by the QR code and is approved with its permissions", async () => {
  await clickNamed(app, ".vz-remote label.vz-check", "Remote");
  await answerHello(hosted, 1);
  await remoteText("Connected.");
  await shootRemote("remote-on");

  await app.session.execute(kWatchQr);
  await clickRemote("Pair a phone");
  await app.waitFor("the QR code", 'return document.querySelector(".vz-remote-qr path") ? true : null;', 30000);
  await app.waitFor("the QR code painted", "return window.__vzQrTimes?.frame ? true : null;", 30000);
  const drawn = await app.session.execute("return window.__vzQrTimes;");
  const uri = await readPairingQr(app, desktop.shots);
  assert.match(uri, /^\S+$/, "zbarimg read one pairing URI");

  claim = await phone.call({ op: "claim", uri });
  const { pairings } = await tellService(hosted, { relayState: true });
  assert.deepEqual(pairings.map((pairing) => pairing.pairing_id), [claim.pairing_id]);
  const put = await tellService(hosted, {
    relayClaim: { pairingId: claim.pairing_id, claim: { phone_id: claim.phone_id, phone_name: kPhoneName, phone_keys: claim.phone_keys, tag: claim.tag } },
  });
  assert.deepEqual(put, { ok: true });
  await remoteText(`${kPhoneName} wants to pair.`);
  const shown = await app.session.execute('return document.querySelector(".vz-remote-verification")?.textContent ?? null;');
  assert.equal(shown.replace(/\s/g, ""), claim.sas, "the window and the phone show the same six digits");
  assert.equal(await app.session.execute('return document.querySelector(".vz-remote-qr") === null && document.querySelector(".vz-remote-code") === null;'), true);
  await shootRemote("pairing-claimed");

  // Each permission offered says what it lets the phone do.
  const offered = await app.session.execute(`return [...document.querySelectorAll(".vz-remote-permission")].map((line) => line.textContent);`);
  assert.equal(offered.length, 7, JSON.stringify(offered));
  assert.ok(offered[0].startsWith("ControlStart and stop chats, send messages into them"), JSON.stringify(offered));
  await tickRemote("Read files");
  await tickRemote("Approve");
  await tickRemote(`The phone shows ${shown}`);
  await clickRemote("Approve");
  await remoteText("Read files, Approve");
  await remoteText("Phone approvals are armed until");
  const approved = (await tellService(hosted, { relayState: true })).pairings[0];
  assert.equal(approved.state, "approved");
  linked = await phone.call({ op: "grant", grant: approved.grant, pairing_id: claim.pairing_id });
  assert.deepEqual((await tellService(hosted, { relayState: true })).links, [linked.link_id]);
  // The link's reconnection, answered with the new link listed, keeps it.
  await answerHello(hosted, 2);
  await remoteText("Connected.");
  await remoteText(kPhoneName);
  await shootRemote("phone-paired");

  if (process.env.VZ_MEASURE_REMOTE === "1") await measure(drawn);
});

test("a command approval of a chat is decided on the phone with a proof the relay verified", async () => {
  await openChatScreen(app);
  await startChat(app, "opencode");
  await chooseSetting(app, "Run mode", "acceptEdits");
  const seen = (await tellService(hosted, { socketMessages: true })).messages.length;
  await send(app, "Run the tests");
  await waitWith(app, "the approval card", `
    const card = document.querySelector('.vz-chat-view [aria-label="Approval"]');
    return card && card.textContent.includes("Run the tests") ? true : null;`);
  await app.screenshot("chat-approval");

  // The computer mirrors the approval to the phone on the relay socket.
  const approval = await until("the approval mirrored to the phone", async () => {
    const { messages } = await tellService(hosted, { socketMessages: true });
    for (const message of messages.slice(seen).filter((sent) => sent.binary)) {
      const { event } = await phone.call({ op: "open", envelope: message.data }).catch(() => ({ event: {} }));
      if (event.type === "approval.opened") return event.approval;
    }
    return undefined;
  }, 60000, 500);
  assert.equal(approval.risk, "command");

  const now = Math.floor(Date.now() / 1000);
  const proofId = randomUUID();
  const decision = await phone.call({
    op: "command", link_id: linked.link_id, command_type: "approval.decide", seq: 1, issued_at: now, expires_at: now + 60,
    attestation: proofId, members: { approvalID: approval.id, threadID: approval.threadID, decision: "allowOnce", nonce: approval.nonce },
  });
  const proof = { verified: true, proof_id: proofId, link_id: linked.link_id, phone_id: claim.phone_id, command_digest: decision.command_digest,
    issued_at: now, expires_at: now + 100, mode: "app_attest" };
  await tellService(hosted, { answer: { method: "POST", path: "/remote/approval-proofs/verify", body: JSON.stringify({ success: true, data: proof }) } });
  const delivery = { t: "delivery", id: "1", frame: decision.envelope };
  await tellService(hosted, { socketFrame: { kind: "text", data: JSON.stringify(delivery) } });

  await lastAssistant(app, "Ran.");
  await turnEnded(app);
  assert.equal(await app.session.execute(`return document.querySelector('.vz-chat-view [aria-label="Approval"]') === null;`), true);
  const { requests } = await tellService(hosted, { requests: true });
  const checked = requests.filter((request) => request.method === "POST" && request.target === "/remote/approval-proofs/verify");
  assert.equal(checked.length, 1);
  assert.deepEqual(JSON.parse(checked[0].body), { proof_id: proofId, link_id: linked.link_id, phone_id: claim.phone_id, command_digest: decision.command_digest });
  await app.screenshot("chat-decided-on-phone");

  await openSettings(app);
  await remoteText(`${kPhoneName} allowed once “Run the tests” at`);
  await shootRemote("remote-last-decision");
});

// The phone was not given Control: a message it sends into a chat is
// refused, and Settings, Remote says which permission that needed.
test("a phone's request refused for its permissions is shown with the permission it needed", async () => {
  const { messages } = await tellService(hosted, { socketMessages: true });
  const seen = messages.length;
  const now = Math.floor(Date.now() / 1000);
  const send = await phone.call({
    op: "command", link_id: linked.link_id, command_type: "chat.send", seq: 2, issued_at: now, expires_at: now + 60,
    members: { threadID: randomUUID(), text: "Ship it" },
  });
  await tellService(hosted, { socketFrame: { kind: "text", data: JSON.stringify({ t: "delivery", id: "2", frame: send.envelope }) } });
  const refused = await until("the phone's refusal", async () => {
    const sent = (await tellService(hosted, { socketMessages: true })).messages.slice(seen).filter((message) => message.binary);
    for (const message of sent) {
      const { event } = await phone.call({ op: "open", envelope: message.data }).catch(() => ({ event: {} }));
      if (event.type === "command.result") return event.result;
    }
    return undefined;
  }, 60000, 500);
  assert.equal(refused.message, "This action is not enabled for this phone.");
  await openSettings(app);
  await remoteText(`This action is not enabled for this phone. ${kPhoneName} asked for something that needs “Control”`);
  await shootRemote("remote-refused-request");
});

test("the phone is removed after a confirmation", async () => {
  await openSettings(app);
  await clickRemote("Remove");
  await app.waitFor("the removal's confirmation", `return document.querySelector('.vz-remote [role="alertdialog"]')?.textContent.includes(arguments[0]) || null;`, 30000, [
    `Remove ${kPhoneName}?`,
  ]);
  await shootRemote("phone-remove-confirmation");
  await clickNamed(app, '.vz-remote [role="alertdialog"] button', "Remove");
  await app.waitFor("the phone gone", 'return document.querySelector(".vz-remote-phones") === null || null;', 30000);
  // The link reconnects without it, and the relay is told to forget it.
  await answerHello(hosted, 3);
  await until("the link deleted at the relay", async () => ((await tellService(hosted, { relayState: true })).links.length === 0 ? true : undefined), 60000, 500);
  await shootRemote("phone-removed");
});

// The scripted protocol agent as `opencode`: its one turn asks to run a
// command and, once answered, says "Ran.".
function installScriptedOpencode(desktop) {
  const folder = join(desktop.home, "opencode-agent");
  mkdirSync(folder, { recursive: true });
  const ask = { jsonrpc: "2.0", id: 77, method: "session/request_permission", params: { sessionId: "sess-1",
    toolCall: { toolCallId: "t-1", title: "Run the tests", kind: "execute" },
    options: [{ optionId: "yes", name: "Allow", kind: "allow_once" }, { optionId: "no", name: "Reject", kind: "reject_once" }] } };
  const turn = [{ raw: JSON.stringify(ask) }, { waitReply: true },
    { update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Ran." } } }, { answer: { stopReason: "end_turn" } }];
  const answered = [{ result: {} }];
  const methods = { "session/set_mode": answered, "session/set_model": answered, "session/set_config_option": answered };
  writeFileSync(join(folder, "agent-script.json"), JSON.stringify({ turns: [turn], methods }));
  const program = join(desktop.home, ".local", "bin", "opencode");
  mkdirSync(join(desktop.home, ".local", "bin"), { recursive: true });
  writeFileSync(program, `#!/bin/sh\ncd '${folder}' || exit 1\nexec python3 '${kScriptedAgent}' "$@"\n`);
  chmodSync(program, 0o755);
}

// Notes in the page when the pairing's reply came (the bridge reads it with
// JSON.parse) and when the QR code was first in the page and then in a frame.
const kWatchQr = `
  const times = (window.__vzQrTimes = {});
  const parse = JSON.parse;
  JSON.parse = function (text, ...rest) {
    const value = parse.call(this, text, ...rest);
    if (times.reply === undefined && typeof text === "string" && text.includes('"qr":{')) times.reply = performance.now();
    return value;
  };
  new MutationObserver((_, observer) => {
    if (!document.querySelector(".vz-remote-qr")) return;
    times.inPage = performance.now();
    observer.disconnect();
    JSON.parse = parse;
    requestAnimationFrame(() => (times.frame = performance.now()));
  }).observe(document.body, { childList: true, subtree: true });
  return true;`;

// The figures of the Remote page: the QR code's frame after the pairing's
// reply; the web process's processor time over 60 s on the Chat screen,
// which asks only for the live runs once a second while it shows a chat,
// then on Settings with Remote asking every two
// seconds, with the calls the page made and the changes to the page
// meanwhile, and last on Settings with Remote's asking held back (the
// page's two-second timers made inert before it opens).
async function measure(drawn) {
  const web = webProcesses(app.pid)[0].pid;
  await openChatScreen(app);
  const chat = await cpuOver(web, 60000);
  await openSettings(app);
  await remoteText(kPhoneName);
  const polling = await settingsOver(web);
  await openChatScreen(app);
  await app.session.execute(`const every = window.setInterval;
    window.setInterval = (callback, ms, ...rest) => (ms === 2000 ? 0 : every(callback, ms, ...rest));
    return true;`);
  await openSettings(app);
  await remoteText(kPhoneName);
  const held = await settingsOver(web);
  const figures = { qrInPageAfterReplyMs: drawn.inPage - drawn.reply, qrFrameAfterReplyMs: drawn.frame - drawn.reply, chat, polling, held };
  writeFileSync(join(desktop.shots, "remote-figures.json"), JSON.stringify(figures, null, 2));
  console.log(`Remote page figures: ${JSON.stringify(figures)}`);
}

async function settingsOver(web) {
  await app.session.execute(`window.__vzPageChanges = 0;
    new MutationObserver((changes) => (window.__vzPageChanges += changes.length))
      .observe(document.documentElement, { childList: true, subtree: true, attributes: true, characterData: true });
    window.__vzCalls = {};
    const stringify = JSON.stringify;
    JSON.stringify = function (value, ...rest) {
      if (value && typeof value.cmd === "string") window.__vzCalls[value.cmd] = (window.__vzCalls[value.cmd] ?? 0) + 1;
      return stringify.call(this, value, ...rest);
    };
    return true;`);
  const cpu = await cpuOver(web, 60000);
  const seen = await app.session.execute("return { pageChanges: window.__vzPageChanges, calls: window.__vzCalls };");
  return { ...cpu, ...seen };
}

async function cpuOver(pid, ms) {
  const before = cpuSeconds(pid);
  const threadsBefore = threadSeconds(pid);
  await new Promise((resolve) => setTimeout(resolve, ms));
  const threads = {};
  for (const [name, seconds] of threadSeconds(pid)) {
    const used = seconds - (threadsBefore.get(name) ?? 0);
    if (used > 0.05) threads[name] = Math.round(used * 100) / 100;
  }
  return { cpuSeconds: Math.round((cpuSeconds(pid) - before) * 100) / 100, threads };
}
