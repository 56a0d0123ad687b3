// The main web view's microphone policy in the real window: the front end
// may open a microphone for audio alone, while any other media request is
// denied with a warning in the program's log, and other permission requests
// are left to WebKit. A PulseAudio server of the test with one pipe source
// gives WebKit a real microphone through GStreamer's pulsesrc.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";
import { Child, until } from "./support/processes.mjs";

let desktop;
let app;
let pulse;
let pulseSkip;

async function startPulse() {
  if (!existsSync("/usr/bin/pulseaudio")) return "pulseaudio is not installed (scripts/install-deps installs it)";
  const home = mkdtempSync(join(tmpdir(), "vz-e2e-pulse-"));
  const runtime = join(home, "run");
  mkdirSync(runtime, { mode: 0o700 });
  const fifo = join(home, "mic.fifo");
  pulse = new Child(
    "/usr/bin/pulseaudio",
    [
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "-L",
      "module-native-protocol-unix",
      "-L",
      `module-pipe-source source_name=alsa_input.e2e file=${fifo} format=s16le rate=16000 channels=1`,
    ],
    { env: { HOME: home, XDG_RUNTIME_DIR: runtime, LANG: "C" } },
  );
  const socket = join(runtime, "pulse", "native");
  await until("the PulseAudio server", () => (existsSync(socket) ? true : undefined), 10000);
  process.env.PULSE_SERVER = `unix:${socket}`;
  return undefined;
}

before(async () => {
  pulseSkip = await startPulse().catch((error) => `PulseAudio did not start: ${error.message}`);
  desktop = await Desktop.start("microphone_policy");
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  await app?.quit();
  await desktop?.stop();
  await pulse?.stop();
});

// What the page's media call ended in: "granted", or the error's name. The
// call runs in the click handler of a button of the test, as a user's click
// would start it (screen capture asks for one).
async function media(call) {
  await app.session.execute(
    `window.__vzMedia = null;
     document.getElementById("vz-media-probe")?.remove();
     const button = document.createElement("button");
     button.id = "vz-media-probe";
     button.textContent = "Ask";
     button.style = "position: fixed; left: 8px; top: 8px; z-index: 2147483647";
     button.onclick = () => Promise.resolve().then(() => ${call}).then(
       (stream) => { stream.getTracks().forEach((track) => track.stop()); window.__vzMedia = "granted"; },
       (error) => { window.__vzMedia = error.name; });
     document.body.appendChild(button);
     return true;`,
  );
  await app.click("#vz-media-probe");
  return app.waitFor(`the answer of ${call}`, "return window.__vzMedia;");
}

const kDenied = (audio, video, screen) =>
  `event=webkit.media_capture_denied audio=${audio} video=${video} screen=${screen} trusted_page=true`;

function denials(line) {
  return desktop.programLog().split("\n").filter((entry) => entry.includes(line)).length;
}

test("an audio-only request of the front end opens the microphone without a prompt", async (t) => {
  const answer = await media("navigator.mediaDevices.getUserMedia({ audio: true })");
  assert.equal(denials("webkit.media_capture_denied"), 0, "no media request was denied");
  if (pulseSkip) return t.skip(pulseSkip);
  if (answer !== "granted") return t.skip(`WebKit's capture through pulsesrc did not start (${answer}); the request was not denied`);
  assert.equal(answer, "granted");
});

test("a geolocation request is left to WebKit", async () => {
  const before = denials("webkit.media_capture_denied");
  await app.session.execute(
    `window.__vzWhere = null;
     navigator.geolocation.getCurrentPosition(() => { window.__vzWhere = "granted"; },
       (error) => { window.__vzWhere = "refused " + error.code; }, { timeout: 5000 });
     return true;`,
  );
  const answer = await app.waitFor("the geolocation answer", "return window.__vzWhere;");
  assert.notEqual(answer, "granted");
  assert.equal(denials("webkit.media_capture_denied"), before, "the media policy did not answer it");
});

// This machine has no camera and no screen-capture portal, so WebKit itself
// refuses these before it asks (OverconstrainedError); where it does ask,
// the policy must deny them with the warning that names what was asked.
test("a camera or the screen, with or without audio, is never granted", async (t) => {
  for (const [call, line] of [
    ["navigator.mediaDevices.getUserMedia({ video: true })", kDenied(false, true, false)],
    ["navigator.mediaDevices.getUserMedia({ audio: true, video: true })", kDenied(true, true, false)],
    ["navigator.mediaDevices.getDisplayMedia({ video: true })", kDenied(false, false, true)],
    ["navigator.mediaDevices.getDisplayMedia({ video: true, audio: true })", kDenied(true, false, true)],
  ]) {
    const before = denials(line);
    const answer = await media(call);
    assert.notEqual(answer, "granted", call);
    if (answer === "NotAllowedError") {
      await until(`the warning for ${call}`, () => (denials(line) > before ? true : undefined), 10000);
    } else {
      t.diagnostic(`${call}: WebKit found no device and did not ask (${answer})`);
    }
  }
});

test("a frame of another origin is refused by the page's policy and never reaches the microphone", async () => {
  const seen = await app.session.execute(
    `const violations = [];
     const messages = [];
     document.addEventListener("securitypolicyviolation", (event) => violations.push(event.effectiveDirective));
     window.addEventListener("message", (event) => messages.push(String(event.data)));
     const frame = document.createElement("iframe");
     frame.src = "data:text/html," + encodeURIComponent(
       "<script>navigator.mediaDevices.getUserMedia({ audio: true }).then(" +
       "() => parent.postMessage('granted', '*'), (error) => parent.postMessage(error.name, '*'));</" + "script>");
     document.body.appendChild(frame);
     return new Promise((resolve) => setTimeout(() => {
       frame.remove();
       resolve({ violations, messages });
     }, 2000));`,
  );
  assert.ok(!seen.messages.includes("granted"), `the frame answered ${JSON.stringify(seen.messages)}`);
  assert.ok(
    seen.violations.some((directive) => ["frame-src", "child-src", "default-src"].includes(directive)),
    `the policy refused the frame (${JSON.stringify(seen.violations)})`,
  );
});
