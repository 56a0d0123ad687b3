// Settings → Updates in the real window against the fake hosted service
// serving as the release host: the feed names a newer, signed AppImage;
// "Check for updates" says so, and "Download" fetches it with its progress
// until it is ready to install. The program reaches the fake under the
// release host's name through the test build's own release host setting
// (its address, the authority of its certificate and the signing key).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { clickNamed } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";
import { openSettings, tellService } from "./support/hosted.mjs";
import { Child, isRunning, until } from "./support/processes.mjs";

const kVersion = "9.9.9";
const kHost = "velmora.test";
const kArtifact = `Velmora-Zenth-${kVersion}-x86_64.AppImage`;
// Served 64 KiB at a time with a pause after each piece, so that the
// download takes a good second and the window reads its progress on the way.
const kSize = 2 * 1024 * 1024;
const kPiece = 64 * 1024;
const kPauseMs = 40;

let desktop;
let service;
let app;

// A release signed by a key of the test's own, as the release host serves it.
function signedRelease(folder) {
  execFileSync("minisign", ["-G", "-W", "-p", join(folder, "release.pub"), "-s", join(folder, "release.key")], { stdio: "ignore" });
  const publicKey = readFileSync(join(folder, "release.pub"), "utf8").split("\n")[1].trim();
  const body = "#!/bin/sh\n" + "echo velmora\n".repeat(Math.ceil(kSize / 13)).slice(0, kSize - 10);
  const file = join(folder, kArtifact);
  writeFileSync(file, body);
  // Signed long after any build of this program.
  execFileSync("minisign", ["-S", "-s", join(folder, "release.key"), "-m", file, "-t", `timestamp:4000000000\tfile:${kArtifact}`], { stdio: "ignore" });
  const signature = readFileSync(`${file}.minisig`).toString("base64");
  return { publicKey, body, signature };
}

before(async () => {
  desktop = await Desktop.start("app_updates");
  const folder = join(desktop.home, "release");
  mkdirSync(folder, { recursive: true });
  const release = signedRelease(folder);
  const caFile = join(folder, "authority.pem");
  const child = new Child(process.env.VZ_FAKE_HOSTED_SERVICE, ["--ca-file", caFile], { stdio: ["pipe", "pipe", "pipe"] });
  const printed = JSON.parse(await until("the release host", () => child.output.split("\n").find((line) => line.startsWith("{"))));
  service = { child, ...printed };
  const port = new URL(printed.origin).port;
  const feed = {
    version: kVersion,
    notes: "Fixes.",
    pub_date: "2027-01-01T00:00:00Z",
    platforms: { "linux-x86_64-appimage": { url: `https://${kHost}/velmora-zenth/v${kVersion}/linux/${kArtifact}`, signature: release.signature } },
  };
  for (const answer of [
    { method: "GET", path: "/velmora-zenth/latest/linux/latest.json", body: JSON.stringify(feed) },
    { method: "GET", path: `/velmora-zenth/v${kVersion}/linux/${kArtifact}`, body: release.body,
      headers: [["content-type", "application/octet-stream"]], pacedPiece: kPiece, pauseMs: kPauseMs },
  ]) {
    assert.deepEqual(await tellService(service, { answer }), { ok: true });
  }
  const settings = join(folder, "release-host.json");
  writeFileSync(settings, JSON.stringify({ host: kHost, connectTo: `${kHost}:443:127.0.0.1:${port}`, trustPemFile: caFile, publicKey: release.publicKey }));
  const script = readFileSync(desktop.wrapper, "utf8").replace("#!/bin/sh\n", `#!/bin/sh\nexport VZ_TEST_RELEASE_HOST='${settings}'\n`);
  writeFileSync(desktop.wrapper, script);
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  if (process.exitCode || (app && !isRunning(app.pid))) console.log(desktop?.programLog().split("\n").slice(-80).join("\n"));
  await app?.quit();
  service?.child.process.stdin.end();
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
