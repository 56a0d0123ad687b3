// Provider accounts from the settings screen of the real window, with a fake
// `claude` (its "auth" sub-commands) on the program's search path: a Claude
// Code account added through its sign-in, listed with the identity it signed
// in as, made the default and signed out again.
// Commands served: claude_accounts, connect_claude_account,
// set_default_claude_account, disconnect_claude_account, codex_accounts.

import assert from "node:assert/strict";
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { clickNamed, waitWith } from "./support/chat.mjs";
import { Desktop } from "./support/desktop.mjs";

const fixture = resolve(dirname(fileURLToPath(import.meta.url)), "../fixtures/fake_engines/auth_claude.py");

let desktop;
let app;
let control;

before(async () => {
  desktop = await Desktop.start("provider_account_screens");
  const bin = join(desktop.home, ".local", "bin");
  control = join(desktop.home, "claude-auth-control");
  mkdirSync(bin, { recursive: true });
  mkdirSync(control, { recursive: true });
  writeFileSync(join(control, "identity"), "builder@example.com");
  writeFileSync(join(bin, "claude"), `#!/bin/sh\nexec /usr/bin/python3 '${fixture}' '${control}' "$@"\n`);
  chmodSync(join(bin, "claude"), 0o755);
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  await app?.quit();
  await desktop?.stop();
});

const claudeGroup = '[role=group][aria-label="Claude Code accounts"]';

function waitAccount(what, test) {
  return waitWith(
    app,
    what,
    `const row = document.querySelector(arguments[0] + " li");
     return row && (${test})(row) ? row.textContent : null;`,
    [claudeGroup],
  );
}

test("a Claude Code account is added through its sign-in, made the default and signed out", async () => {
  await clickNamed(app, "button", "Settings");
  await waitWith(app, "the accounts", `return document.querySelector(arguments[0])?.textContent.includes("No Claude Code accounts yet.") || null;`, [claudeGroup]);
  await clickNamed(app, `${claudeGroup} button`, "Add Claude Code account");
  assert.match(await waitAccount("the added account", "() => true"), /builder@example\.com/);
  const calls = readFileSync(join(control, "calls.jsonl"), "utf8");
  assert.match(calls, /"auth", "login"/);

  await clickNamed(app, `${claudeGroup} li button`, "Make default");
  await waitAccount("the default", '(row) => row.textContent.includes("Default")');
  await app.screenshot("default");

  await clickNamed(app, `${claudeGroup} li button`, "Sign out");
  await waitAccount("the signed-out account", '(row) => row.textContent.includes("Signed out")');
  await app.screenshot("signed-out");
  const listed = await app.invoke("claude_accounts", {});
  assert.equal(listed.ok?.accounts[0]?.connected, false, JSON.stringify(listed));
});
