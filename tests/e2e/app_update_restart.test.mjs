// An update installed from the real window: the program runs as an
// "AppImage" (a script of the test's own that $APPIMAGE names), downloads a
// newer, signed AppImage from the fake hosted service serving as the
// release host, and "Restart to update" replaces $APPIMAGE with exactly the
// verified bytes, quits and starts the new image. The new image notes that
// it ran and starts the program again. WebDriver cannot follow a program
// that replaces itself, so the second run is seen through the files the new
// image writes and the program's own log.

import assert from "node:assert/strict";
import { chmodSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { clickNamed } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { openSettings } from "./support/hosted.mjs";
import { isRunning, signalGroup, until } from "./support/processes.mjs";
import { exportFromWrapper, startReleaseHost, stopReleaseHost } from "./support/release_host.mjs";

const kVersion = "9.9.9";

let desktop;
let host;
let app;
let image;
let marker;
let newImage;

before(async () => {
  desktop = await Desktop.start("app_update_restart");
  image = join(desktop.home, "Velmora-Zenth.AppImage");
  marker = join(desktop.home, "restarted-as");
  writeFileSync(image, "#!/bin/sh\necho the image as installed\n");
  chmodSync(image, 0o755);
  // The newer image: notes the path it was started by, then starts the
  // program again through the test's wrapper.
  newImage = ["#!/bin/sh", `echo "$0" > '${marker}'`, `exec '${desktop.wrapper}'`, ""].join("\n");
  host = await startReleaseHost(desktop, { version: kVersion, body: newImage });
  exportFromWrapper(desktop, { VZ_TEST_RELEASE_HOST: host.settings, APPIMAGE: image });
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode) console.log(desktop?.programLog().split("\n").slice(-80).join("\n"));
  if (app && isRunning(app.pid)) {
    await app.session.delete(5000).catch(() => {});
    signalGroup(app.pid, "SIGTERM");
    await until("the program to end", () => (isRunning(app.pid) ? undefined : true), 10000).catch(() => signalGroup(app.pid, "SIGKILL"));
  }
  stopReleaseHost(host);
  await desktop?.stop();
});

const said = (text) =>
  app.waitFor(`"${text}"`, `return document.querySelector(".vz-updates [role=status]")?.textContent === arguments[0] || null;`, 60000, [text]);

const readyLines = () => desktop.programLog().split("\n").filter((line) => line.includes("event=startup.ready")).length;

test("restart to update replaces the image with the verified bytes, quits and starts the new image", async () => {
  await openSettings(app);
  await clickNamed(app, ".vz-updates button", "Check for updates");
  await said(`Velmora ${kVersion} is available.`);
  await clickNamed(app, ".vz-updates button", "Download");
  await said(`Velmora ${kVersion} is ready to install.`);
  await app.screenshot("ready");
  assert.equal(readFileSync(image, "utf8"), "#!/bin/sh\necho the image as installed\n", "nothing installed before the restart");
  const startsBefore = readyLines();

  // Nothing runs, so nothing is asked: the click quits at once, and may
  // never be answered.
  const restart = await app.waitFor(
    "Restart to update",
    `return [...document.querySelectorAll(".vz-updates button")].find((b) => b.textContent.trim() === "Restart to update") ?? null;`,
  );
  await app.session.click(Object.values(restart)[0], 5000).catch(() => {});
  await until("the new image to run", () => (existsSync(marker) ? true : undefined), 90000);
  assert.equal(readFileSync(marker, "utf8").trim(), image, "the restart started $APPIMAGE");
  assert.equal(readFileSync(image, "utf8"), newImage, "$APPIMAGE holds the downloaded bytes");
  const log = desktop.programLog();
  assert.match(log, /event=app_update\.installing/);
  assert.match(log, /event=app_update\.handoff outcome=Installed\(Restart\)/);
  assert.doesNotMatch(log, /event=app_update\.install_failed/);

  // The new image started the program again, in the same process.
  await until("the program's second start", () => (readyLines() > startsBefore ? true : undefined), 90000);
  assert.ok(isRunning(app.pid), "the restarted program runs");
});
