// Settings → Updates in the real window against the fake hosted service
// serving as the release host: the feed names a newer, signed AppImage;
// "Check for updates" says so, and "Download" fetches it with its progress
// until it is ready to install. The program reaches the fake under the
// release host's name through the test build's own release host setting
// (its address, the authority of its certificate and the signing key).

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { clickNamed } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { openSettings } from "./support/hosted.mjs";
import { isRunning } from "./support/processes.mjs";
import { exportFromWrapper, startReleaseHost, stopReleaseHost } from "./support/release_host.mjs";

const kVersion = "9.9.9";
// Served 32 KiB at a time with a pause after each piece, so that the
// download takes about five seconds and the window reads its progress on the
// way even on a loaded machine, where its 250 ms poll can slip to a second.
const kSize = 2 * 1024 * 1024;
const kPiece = 32 * 1024;
const kPauseMs = 80;

let desktop;
let host;
let app;

before(async () => {
  desktop = await Desktop.start("app_updates");
  const body = "#!/bin/sh\n" + "echo velmora\n".repeat(Math.ceil(kSize / 13)).slice(0, kSize - 10);
  host = await startReleaseHost(desktop, { version: kVersion, body, paced: { piece: kPiece, pauseMs: kPauseMs } });
  exportFromWrapper(desktop, { VZ_TEST_RELEASE_HOST: host.settings });
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode || (app && !isRunning(app.pid))) console.log(desktop?.programLog().split("\n").slice(-80).join("\n"));
  await app?.quit();
  stopReleaseHost(host);
  await desktop?.stop();
});

const said = (text) =>
  app.waitFor(`"${text}"`, `return document.querySelector(".vz-updates [role=status]")?.textContent === arguments[0] || null;`, 60000, [text]);

test("a check finds the newer release, and its download shows progress until it is ready to install", async () => {
  await openSettings(app);
  await clickNamed(app, ".vz-updates button", "Check for updates");
  await said(`Velmora ${kVersion} is available.`);
  await app.screenshot("available");

  // Notes every part-way value of the bar while the download runs.
  await app.session.execute(`
    window.__vzProgress = [];
    const observer = new MutationObserver(() => {
      const bar = document.querySelector(".vz-updates progress");
      if (bar !== null && bar.hasAttribute("value")) window.__vzProgress.push([bar.value, bar.max]);
    });
    observer.observe(document.querySelector(".vz-updates"), { subtree: true, childList: true, attributes: true });
    return true;`);
  await clickNamed(app, ".vz-updates button", "Download");
  await said(`Velmora ${kVersion} is ready to install.`);
  await app.screenshot("ready");
  const seen = await app.session.execute("return window.__vzProgress;");
  console.log(`the bar showed ${seen.length} part-way values: ${JSON.stringify(seen.slice(0, 8))}`);
  for (const [value, max] of seen) assert.ok(value <= max && max === kSize, `a bar of ${value} of ${max}`);
  assert.ok(seen.some(([value]) => value > 0 && value < kSize), "the bar showed the download part-way");
  const progress = await app.invoke("update_progress", {});
  assert.deepEqual(progress.ok, { downloadedBytes: kSize, totalBytes: kSize });
  assert.ok(await app.session.execute(`return [...document.querySelectorAll(".vz-updates button")].some((b) => b.textContent === "Restart to update");`));
});
