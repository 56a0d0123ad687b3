// Dictation in the real window: signed in to the fake hosted service, with
// cloud transcription chosen and the microphone enabled in Voice settings,
// the user holds the dictation shortcut over a chat's composer while
// espeak's sentence plays into a PulseAudio pipe source, lets go, and the
// service's transcript lands in the composer.
//
// The program records through PulseAudio's tools on the server of the
// user's own runtime folder (/run/user/UID), so the test runs its server
// there; where a server of someone else already listens there, it skips.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { clickNamed, installFakeClaude, openChatScreen, startChat } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { accountText, enterHostedService, installBrowser, openSettings, startKeyring, startSignInService, tellService } from "./support/hosted.mjs";
import { Child, until } from "./support/processes.mjs";
import { Keys } from "./support/webdriver.mjs";

const kFeeder = resolve(dirname(fileURLToPath(import.meta.url)), "../fixtures/voice/pipe_feeder.py");
const kSentence = "Velmora records this sentence for the dictation test.";
const kSpoken = "open the settings";

let desktop;
let hosted;
let keyring;
let app;
let sound = null;
let skip = null;

// PulseAudio on the user's runtime folder with one USB pipe source, fed
// silence in real time by the feeder, which plays a WAV file on request.
async function startSound() {
  if (!existsSync("/usr/bin/pulseaudio") || !existsSync("/usr/bin/espeak-ng")) return "pulseaudio and espeak-ng are not installed (scripts/install-deps installs them)";
  const runtime = `/run/user/${process.getuid()}`;
  if (existsSync(join(runtime, "pulse", "native"))) return `a PulseAudio server already listens in ${runtime}`;
  const made = !existsSync(runtime);
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const home = mkdtempSync(join(tmpdir(), "vz-e2e-sound-"));
  const fifo = join(home, "mic.fifo");
  const source = `module-pipe-source source_name=alsa_input.e2e file=${fifo} format=s16le rate=16000 channels=1 source_properties=device.bus=usb`;
  const env = { HOME: home, XDG_RUNTIME_DIR: runtime, LANG: "C" };
  const server = new Child("/usr/bin/pulseaudio", ["-n", "--daemonize=no", "--exit-idle-time=-1", "-L", "module-native-protocol-unix", "-L", source], { env });
  const socket = join(runtime, "pulse", "native");
  await until("the PulseAudio server", () => (existsSync(socket) ? true : undefined), 10000);
  execFileSync("/usr/bin/pactl", [`--server=unix:${socket}`, "set-default-source", "alsa_input.e2e"], { env });
  const feeder = new Child("/usr/bin/python3", [kFeeder, fifo], { stdio: ["pipe", "ignore", "ignore"] });
  sound = { server, feeder, home, runtime, made };
  return null;
}

async function stopSound() {
  if (sound === null) return;
  sound.feeder.process.stdin.end();
  await sound.feeder.stop();
  await sound.server.stop();
  rmSync(join(sound.runtime, "pulse"), { recursive: true, force: true });
  if (sound.made) rmSync(sound.runtime, { recursive: true, force: true });
  rmSync(sound.home, { recursive: true, force: true });
}

function say(sentence) {
  const wav = join(sound.home, "speech.wav");
  execFileSync("/usr/bin/espeak-ng", ["-w", wav, sentence]);
  sound.feeder.process.stdin.write(`${wav}\n`);
}

async function relaunch() {
  await app?.quit();
  app = await desktop.launch();
  await app.ready();
}

before(async () => {
  skip = await startSound().catch((error) => `PulseAudio did not start: ${error.message}`);
  if (skip !== null) return;
  desktop = await Desktop.start("dictation");
  installFakeClaude(desktop);
  hosted = await startSignInService(desktop);
  keyring = await startKeyring(desktop);
  desktop.opened = installBrowser(desktop, hosted);
  await relaunch();
  await enterHostedService(app, hosted);
  await relaunch();
  await openSettings(app);
  await clickNamed(app, ".vz-account button", "Sign in");
  await accountText(app, "Signed in as Ada (ada@example.com)");
});

after(async () => {
  await app?.quit();
  await hosted?.child.stop();
  await keyring?.stop();
  await desktop?.stop();
  await stopSound();
});

const voiceText = (text) =>
  app.waitFor(`Voice settings to show ${text}`, `return document.querySelector(".vz-voice")?.textContent.includes(arguments[0]) || null;`, 60000, [text]);

// Holds Ctrl+Shift+Space (the standard shortcut) until `release` is called.
async function holdShortcut() {
  const keys = [Keys.control, Keys.shift, " "];
  await app.session.call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: keys.map((value) => ({ type: "keyDown", value })) }] });
  return async () => {
    const up = [...keys].reverse().map((value) => ({ type: "keyUp", value }));
    await app.session.call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: up }] });
    await app.session.call("DELETE", "/actions");
  };
}

test("a take held over a chat's composer puts the service's transcript in it", async (t) => {
  if (skip !== null) return t.skip(skip);
  assert.deepEqual(await tellService(hosted, { answer: { method: "POST", path: "/transcription/audio", body: JSON.stringify({ text: kSpoken }) } }), { ok: true });

  await openSettings(app);
  // Scrolled to, below the account, the section reads the signed-in
  // account's settings.
  await app.session.execute('document.querySelector(".vz-voice").scrollIntoView(); return true;');
  await clickNamed(app, ".vz-voice label", "Velmora cloud");
  await voiceText("Enable microphone access to dictate.");
  await clickNamed(app, ".vz-voice button", "Enable microphone");
  await voiceText("Ready. This take is sent to Velmora cloud transcription; the result stays in your draft.");
  await app.screenshot("voice-settings-ready");

  await openChatScreen(app);
  await startChat(app, "claude");
  await app.click(".vz-chat-composer textarea");
  const release = await holdShortcut();
  await app.waitFor("the pill recording", `return document.querySelector('.vz-chat-composer .vz-dictation-pill[data-phase="recording"]') ? true : null;`, 30000);
  say(kSentence);
  await app.screenshot("recording");
  // The sentence takes about three seconds to play.
  await new Promise((done) => setTimeout(done, 4000));
  await release();
  const text = await app.waitFor(
    "the transcript in the composer",
    `const field = document.querySelector(".vz-chat-composer textarea");
     return field && field.value.length > 0 ? field.value : document.querySelector(".vz-chat-composer .vz-dictation-failed")?.textContent ?? null;`,
    60000,
  );
  await app.screenshot("dictated");
  assert.equal(text, kSpoken);
  assert.equal(await app.session.execute('return document.querySelector(".vz-dictation-pill") === null;'), true, "the pill is gone");
});
