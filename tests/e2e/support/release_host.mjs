// The fake hosted service serving as the release host of a test build: a
// feed naming one signed AppImage of a newer version, the artifact itself,
// and the settings file (VZ_TEST_RELEASE_HOST) that points the program at
// it: the host's name and address, the authority of its certificate and the
// test's own signing key.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { tellService } from "./hosted.mjs";
import { Child, until } from "./processes.mjs";

export const kReleaseHost = "velmora.test";

export function artifactName(version) {
  return `Velmora-Zenth-${version}-x86_64.AppImage`;
}

// `body` signed by a key of the test's own, as the release host serves it.
function signedRelease(folder, version, body) {
  execFileSync("minisign", ["-G", "-W", "-p", join(folder, "release.pub"), "-s", join(folder, "release.key")], { stdio: "ignore" });
  const publicKey = readFileSync(join(folder, "release.pub"), "utf8").split("\n")[1].trim();
  const artifact = artifactName(version);
  const file = join(folder, artifact);
  writeFileSync(file, body);
  // Signed long after any build of this program.
  execFileSync("minisign", ["-S", "-s", join(folder, "release.key"), "-m", file, "-t", `timestamp:4000000000\tfile:${artifact}`], { stdio: "ignore" });
  return { publicKey, signature: readFileSync(`${file}.minisig`).toString("base64") };
}

// Starts the release host serving `body` as `version`'s AppImage (`paced`:
// { piece, pauseMs } to serve it slowly) and answers it with the path of
// the settings file for VZ_TEST_RELEASE_HOST.
export async function startReleaseHost(desktop, { version, body, paced = null }) {
  const folder = join(desktop.home, "release");
  mkdirSync(folder, { recursive: true });
  const release = signedRelease(folder, version, body);
  const caFile = join(folder, "authority.pem");
  const child = new Child(process.env.VZ_FAKE_HOSTED_SERVICE, ["--ca-file", caFile], { stdio: ["pipe", "pipe", "pipe"] });
  const printed = JSON.parse(await until("the release host", () => child.output.split("\n").find((line) => line.startsWith("{"))));
  const service = { child, ...printed };
  const artifact = artifactName(version);
  const feed = {
    version,
    notes: "Fixes.",
    pub_date: "2027-01-01T00:00:00Z",
    platforms: { "linux-x86_64-appimage": { url: `https://${kReleaseHost}/velmora-zenth/v${version}/linux/${artifact}`, signature: release.signature } },
  };
  const served = { method: "GET", path: `/velmora-zenth/v${version}/linux/${artifact}`, body, headers: [["content-type", "application/octet-stream"]] };
  if (paced) Object.assign(served, { pacedPiece: paced.piece, pauseMs: paced.pauseMs });
  for (const answer of [{ method: "GET", path: "/velmora-zenth/latest/linux/latest.json", body: JSON.stringify(feed) }, served]) {
    assert.deepEqual(await tellService(service, { answer }), { ok: true });
  }
  const settings = join(folder, "release-host.json");
  const port = new URL(printed.origin).port;
  writeFileSync(settings, JSON.stringify({ host: kReleaseHost, connectTo: `${kReleaseHost}:443:127.0.0.1:${port}`, trustPemFile: caFile, publicKey: release.publicKey }));
  return { service, settings };
}

// Makes the program's wrapper export `variables` before it starts the program.
export function exportFromWrapper(desktop, variables) {
  const exports = Object.entries(variables).map(([name, value]) => `export ${name}='${value}'\n`).join("");
  writeFileSync(desktop.wrapper, readFileSync(desktop.wrapper, "utf8").replace("#!/bin/sh\n", `#!/bin/sh\n${exports}`));
}

export function stopReleaseHost(host) {
  host?.service.child.process.stdin.end();
}
