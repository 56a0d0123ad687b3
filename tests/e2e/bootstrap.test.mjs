// The first screen comes from the core: the program starts with an empty
// home, makes its private data folder and database, and the page's
// `bootstrap` call gets the stored state; a later start reads back what is
// stored, and a damaged stored document is set aside with a notice shown
// once.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";

const kWorkspaceId = "6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40";
const kDamagedNotice = "Shell settings were damaged. Velmora preserved them for recovery and loaded safe defaults.";

let desktop;

before(async () => {
  desktop = await Desktop.start("bootstrap");
});

after(async () => {
  await desktop?.stop();
});

function database() {
  return join(desktop.dataFolder, "velmora-zenth.sqlite3");
}

// Runs SQL on the stored database while the program is not running.
function sql(statement) {
  return execFileSync("sqlite3", [database(), statement], { encoding: "utf8" });
}

const mode = (path) => statSync(path).mode & 0o777;

// Calls `bootstrap` from the page as the front end does. The members' order
// is read in the page: WebDriver does not keep it.
async function bootstrapFromPage(app) {
  await app.session.execute(
    `window.__vzBootstrap = null;
     window.__VZ_SHELL__.invoke("bootstrap", { request: { supportedSchemaVersion: 1 } }).then(
       (ok) => { window.__vzBootstrap = { ok, keys: Object.keys(ok) }; }, (error) => { window.__vzBootstrap = { error }; });
     return true;`,
  );
  return app.waitFor("the answer of bootstrap", "return window.__vzBootstrap;");
}

const kPage = `return {
  notices: [...document.querySelectorAll(".vz-notice-text")].map((n) => n.textContent),
  workspaces: [...document.querySelectorAll(".vz-list-name")].map((n) => n.textContent),
};`;

test("a first start makes the private data folder and database, and the first screen gets its reply", async () => {
  const app = await desktop.launch();
  try {
    await app.ready();
    assert.equal(mode(desktop.dataFolder), 0o700);
    for (const suffix of ["", "-wal", "-shm"]) {
      if (suffix === "" || existsSync(database() + suffix)) assert.equal(mode(database() + suffix), 0o600, suffix);
    }
    for (const folder of ["chat", "browser-profile", "agent-drafts", "performance", "Tickets"]) {
      assert.equal(mode(join(desktop.dataFolder, folder)), 0o700, folder);
    }
    const log = desktop.programLog();
    assert.match(log, /event=performance\.shell_bootstrap authorization_ms=\d+ persistence_ms=\d+ total_ms=\d+/);
    assert.match(log, /event=auth\.local_session/);

    const answer = await bootstrapFromPage(app);
    assert.ok(answer.ok, JSON.stringify(answer));
    const { browserDocumentToken, ...state } = answer.ok;
    assert.match(browserDocumentToken, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.deepEqual(answer.keys, [
      "schemaVersion",
      "preferences",
      "agents",
      "workspaces",
      "recoveryNotices",
      "persistenceReadOnly",
      "browserDocumentToken",
    ]);
    assert.deepEqual([state.schemaVersion, state.agents, state.workspaces, state.recoveryNotices, state.persistenceReadOnly], [1, [], [], [], false]);
    assert.equal(state.preferences.schemaVersion, 1);
    assert.deepEqual(await app.session.execute(kPage), { notices: [], workspaces: [] });
  } finally {
    await app.quit();
  }
});

test("the next start reads back what is stored", async () => {
  const root = join(desktop.home, "projects", "api");
  mkdirSync(root, { recursive: true });
  sql(
    `INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms)
     VALUES ('${kWorkspaceId}', 'api', '${root}', 1, 2);`,
  );
  const app = await desktop.launch();
  try {
    await app.ready();
    const shown = await app.waitFor("the stored workspace", `const page = (() => { ${kPage} })(); return page.workspaces.length ? page : null;`);
    assert.deepEqual(shown, { notices: [], workspaces: ["api"] });
    const answer = await bootstrapFromPage(app);
    assert.deepEqual(
      answer.ok?.workspaces.map((w) => [w.id, w.displayName, w.available]),
      [[kWorkspaceId, "api", true]],
    );
  } finally {
    await app.quit();
  }
});

test("a damaged stored document is set aside and its notice shows once", async () => {
  sql(
    `INSERT OR REPLACE INTO documents (key, schema_version, document_json, updated_at_unix_ms)
     VALUES ('shell-preferences', 1, '{"schemaVersion":1,', 1);`,
  );
  const app = await desktop.launch();
  try {
    await app.ready();
    // The workspaces list may show a moment after the notice.
    const shown = await app.waitFor(
      "the recovery notice and the workspace",
      `const page = (() => { ${kPage} })(); return page.notices.length && page.workspaces.length ? page : null;`,
    );
    assert.deepEqual(shown, { notices: [kDamagedNotice], workspaces: ["api"] });
    await app.screenshot("recovery-notice");
    const again = await bootstrapFromPage(app);
    assert.deepEqual(again.ok?.recoveryNotices, [], "the notice comes with one reply only");
  } finally {
    await app.quit();
  }
  assert.equal(sql("SELECT count(*) FROM documents WHERE key = 'shell-preferences' AND document_json LIKE '{\"schemaVersion\":1,';").trim(), "0");
  assert.equal(sql("SELECT source_key, document_json FROM quarantined_documents;").trim(), 'shell-preferences|{"schemaVersion":1,');
});

test("a first screen with a thousand stored workspaces lists them all", async () => {
  sql(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
     INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms)
       SELECT printf('00000000-0000-4000-8000-%012d', i), 'workspace ' || i, '${desktop.home}/gone/' || i, i, 2 + i FROM n;`,
  );
  const app = await desktop.launch();
  try {
    await app.ready();
    const names = await app.waitFor(
      "the listed workspaces",
      `const names = [...document.querySelectorAll(".vz-list-name")].map((n) => n.textContent);
       return names.length === 1000 ? names : null;`,
    );
    assert.equal(new Set(names).size, 1000);
    assert.ok(names.includes("api") && names.includes("workspace 999"));
    await app.screenshot("thousand-workspaces");
  } finally {
    await app.quit();
  }
});
