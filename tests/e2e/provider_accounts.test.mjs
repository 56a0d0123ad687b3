// Provider accounts in the real window: a first start makes the two
// account registries private, the page lists each provider's accounts and
// is refused a bad default with the bare sentence; a registry that another
// build wrote leaves the program starting, its commands answering the
// storage sentence and a notice shown once.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";

const kEmpty = { schemaVersion: 1, accounts: [], defaultAccountId: null };
const kClaudeStorage = "Claude account settings are unavailable. Check local storage.";

let desktop;

before(async () => {
  desktop = await Desktop.start("provider-accounts");
});

after(async () => {
  await desktop?.stop();
});

const registry = (folder) => join(desktop.dataFolder, folder, "metadata.sqlite3");
const mode = (path) => statSync(path).mode & 0o777;

// Calls a command from the page as the front end does: its answer, or the
// failure it was refused with.
async function invoke(app, command, args = {}) {
  await app.session.execute(
    `window.__vzAnswer = null;
     window.__VZ_SHELL__.invoke(arguments[0], arguments[1]).then(
       (ok) => { window.__vzAnswer = { ok }; }, (error) => { window.__vzAnswer = { error }; });
     return true;`,
    [command, args],
  );
  return app.waitFor(`the answer of ${command}`, "return window.__vzAnswer;");
}

test("the page lists each provider's accounts from private registries and is refused a bad default", async () => {
  const app = await desktop.launch();
  try {
    await app.ready();
    for (const folder of ["ClaudeAccounts", "CodexAccounts"]) {
      assert.equal(mode(join(desktop.dataFolder, folder)), 0o700, folder);
      assert.equal(mode(registry(folder)), 0o600, folder);
    }
    assert.deepEqual(await invoke(app, "claude_accounts"), { ok: kEmpty });
    assert.deepEqual(await invoke(app, "codex_accounts"), { ok: kEmpty });
    assert.deepEqual(await invoke(app, "set_default_claude_account", { request: { schemaVersion: 1 } }), { ok: null });
    assert.deepEqual(
      await invoke(app, "set_default_codex_account", {
        request: { schemaVersion: 1, accountId: "00000000-0000-0000-0000-000000000000" },
      }),
      { error: "The Codex account request is invalid." },
    );
  } finally {
    await app.quit();
  }
});

test("a registry written by a newer build leaves the program starting and is told once", async () => {
  const newer = '{"schemaVersion":2,"accounts":[],"bindings":{}}';
  execFileSync("sqlite3", [registry("ClaudeAccounts"), `UPDATE registry SET document='${newer}' WHERE id=1;`]);
  const before = readFileSync(registry("ClaudeAccounts"));
  const app = await desktop.launch();
  try {
    await app.ready();
    const notices = await app.waitFor(
      "the accounts notice",
      `const texts = [...document.querySelectorAll(".vz-notice-text")].map((n) => n.textContent);
       return texts.length ? texts : null;`,
    );
    assert.deepEqual(notices, [kClaudeStorage]);
    await app.screenshot("accounts-unavailable");
    assert.deepEqual(await invoke(app, "claude_accounts"), { error: kClaudeStorage });
    assert.deepEqual(await invoke(app, "codex_accounts"), { ok: kEmpty }, "the other registry works");
    const again = await invoke(app, "bootstrap", { request: { supportedSchemaVersion: 1 } });
    assert.deepEqual(again.ok?.recoveryNotices, [], "the notice comes with one reply only");
    assert.match(desktop.programLog(), /event=claude_accounts\.registry_unavailable/);
  } finally {
    await app.quit();
  }
  assert.ok(readFileSync(registry("ClaudeAccounts")).equals(before), "the registry is left as it was");
});
