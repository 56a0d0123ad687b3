// Installing a missing agent program from the Agents screen in the real
// window: an Agent's program is missing, the page shows the exact line the
// core plans from its engine catalog, the user confirms it, and real npm
// runs it in an install terminal. The npm registry is the only thing faked:
// a stand-in on loopback serves the package (named as the catalog names it)
// from a tarball made here, so no network is used. When npm ends, the core
// looks for the program again and the page no longer calls it missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { clickNamed, installFakeClaude, waitWith } from "./support/chat.mjs";
import { createAgent, runOnAgentsScreen } from "./support/agents.mjs";
import { waitForRow } from "./support/workspace.mjs";

const kPackage = "@google/gemini-cli";
let registry;
let requests = [];
let desktop;
let app;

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

async function startRegistry() {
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

before(async () => {
  registry = await startRegistry();
});
after(() => registry?.close());

// The program's home gets claude (so the screen has one program) and an npm
// configuration that installs into ~/.local and asks the stand-in.
runOnAgentsScreen(
  "agent_installs",
  (started) => {
    installFakeClaude(started);
    const npmrc = [
      `registry=http://127.0.0.1:${registry.address().port}/`,
      `prefix=${join(started.home, ".local")}`,
      "audit=false",
      "fund=false",
      "update-notifier=false",
      "",
    ];
    writeFileSync(join(started.home, ".npmrc"), npmrc.join("\n"));
  },
  (started) => ({ desktop, app } = started),
);

test("a missing program is installed in a terminal after the user saw and confirmed its command", async () => {
  await createAgent(app, { name: "Writer", purpose: "Drafts posts", engine: "gemini" });
  await waitWith(app, "the missing program with the planned line", `const block = document.querySelector(".vz-agents-detail .vz-agents-missing-program");
    const text = block?.textContent ?? "";
    return text.includes("Gemini CLI (gemini) is not installed") && block.querySelector(".vz-agents-install")?.textContent === "npm install -g ${kPackage}" || null;`);
  await app.screenshot("missing");

  await clickNamed(app, ".vz-agents-detail .vz-agents-program-install button", "Install Gemini CLI…");
  const shown = await waitWith(app, "the confirmation", 'return document.querySelector(".vz-agents-install-confirm code")?.textContent || null;');
  assert.equal(shown, `npm install -g ${kPackage}`, "the exact line is shown before anything runs");
  assert.deepEqual(requests, [], "nothing ran before the confirmation");
  await clickNamed(app, ".vz-agents-install-confirm button", "Run the install");

  await waitWith(app, "the install terminal", 'return document.querySelector(".vz-agents-install-terminal .vz-terminal") ? true : null;');
  await app.screenshot("installing");
  // The completion's fresh probe finds it: the page no longer calls it missing.
  await waitWith(
    app,
    "the program no longer missing",
    'return document.querySelector(".vz-agents-detail-title") && !document.querySelector(".vz-agents-detail .vz-agents-missing") || null;',
    [],
    120000,
  );
  assert.ok(existsSync(join(desktop.home, ".local", "bin", "gemini")), "npm put the program on the search path");
  assert.ok(requests.some((url) => decodeURIComponent(url) === `/${kPackage}`), `the stand-in was asked: ${requests}`);
  const listed = await app.session.execute('return document.querySelector(\'select[aria-label="Agent program"] option[value="gemini"]\')?.textContent ?? null;');
  assert.notEqual(listed, "Gemini CLI (not installed)");

  // The Agent's own terminal, started again, finds the new program at once.
  await clickNamed(app, ".vz-agents-detail .vz-terminal-ended button", "Restart");
  await waitForRow(app, 0, "gemini stand-in", "the installed program running in the Agent's terminal");
  await app.screenshot("installed");
});
