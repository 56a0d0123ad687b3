// A stand-in for the npm registry on loopback: it serves one package (the
// engine catalog's Gemini CLI) from a tarball packed here, so installs run
// real npm without the network. `requests` holds the paths it was asked.

import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const kPackage = "@google/gemini-cli";

// A package whose `gemini` says who it is, packed as npm packs one.
function packedGemini() {
  const folder = mkdtempSync(join(tmpdir(), "vz-npm-package-"));
  mkdirSync(join(folder, "package"));
  writeFileSync(
    join(folder, "package", "package.json"),
    JSON.stringify({ name: kPackage, version: "1.0.0", bin: { gemini: "gemini.js" } }),
  );
  writeFileSync(join(folder, "package", "gemini.js"), '#!/usr/bin/env node\nconsole.log("gemini stand-in");\n');
  chmodSync(join(folder, "package", "gemini.js"), 0o755);
  execFileSync("tar", ["-czf", join(folder, "gemini.tgz"), "-C", folder, "package"]);
  const bytes = readFileSync(join(folder, "gemini.tgz"));
  rmSync(folder, { recursive: true, force: true });
  return bytes;
}

export async function startRegistry(requests) {
  const tarball = packedGemini();
  const integrity = `sha512-${createHash("sha512").update(tarball).digest("base64")}`;
  const server = createServer((request, response) => {
    requests.push(request.url);
    const base = `http://127.0.0.1:${server.address().port}`;
    if (decodeURIComponent(request.url) === `/${kPackage}`) {
      const version = { name: kPackage, version: "1.0.0", bin: { gemini: "gemini.js" }, dist: { tarball: `${base}/gemini.tgz`, integrity } };
      response.setHeader("content-type", "application/json");
      response.end(JSON.stringify({ name: kPackage, "dist-tags": { latest: "1.0.0" }, versions: { "1.0.0": version } }));
    } else if (request.url === "/gemini.tgz") {
      response.setHeader("content-type", "application/octet-stream");
      response.end(tarball);
    } else {
      response.statusCode = 404;
      response.end("{}");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}


// An npm configuration in `home` that installs into ~/.local and asks the
// stand-in.
export function useRegistry(home, registry) {
  const npmrc = [
    `registry=http://127.0.0.1:${registry.address().port}/`,
    `prefix=${join(home, ".local")}`,
    "audit=false",
    "fund=false",
    "update-notifier=false",
    "",
  ];
  writeFileSync(join(home, ".npmrc"), npmrc.join("\n"));
}
