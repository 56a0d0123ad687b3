// A workspace on another machine, added from the rail's form in the real
// window against a real OpenSSH server on 127.0.0.1: a folder the machine
// does not have is refused with the core's sentence and the form keeps what
// was typed; the right folder adds the workspace to the rail at once and
// opens it, and it is still there at the next start.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";
import { SshServer, sshUnavailableReason, trustServer, withPrivateAccountHome } from "./support/ssh_server.mjs";
import { sql } from "./support/workspace.mjs";

const kFolderUnavailable =
  "The remote project folder could not be opened. Check that it exists and your SSH account can access it.";
const kEnter = "\uE007";
const kControl = "\uE009";

const skip = sshUnavailableReason();
let server;
let desktop;

before(async () => {
  if (skip !== null) return;
  server = await SshServer.start();
  process.env.VZ_DESKTOP_PROGRAM = withPrivateAccountHome(server, process.env.VZ_DESKTOP_PROGRAM);
  desktop = await Desktop.start("ssh_workspace");
  trustServer(desktop, server);
});

after(async () => {
  await desktop?.stop();
  await server?.stop();
});

const field = (name) => `.vz-ssh-form input[name="${name}"]`;

// Replaces a field's text by typing, as a user does (select all, then type).
async function typeInto(app, name, text) {
  const element = await app.session.find(field(name));
  await app.session.click(element);
  await app.session.press("a", [kControl]);
  await app.session.call("POST", `/element/${element}/value`, { text });
}

const values = (app) =>
  app.session.execute(`return ["host", "username", "port", "folder"].map(
    (name) => document.querySelector('.vz-ssh-form input[name="' + name + '"]').value);`);

test("a workspace on another machine is added from the rail", { skip: skip ?? false }, async () => {
  server.makeRemoteFolder("project");
  const app = await desktop.launch();
  let id;
  try {
    await app.ready();
    await app.click('button[aria-label="Add SSH workspace"]');
    await app.waitFor("the form", `return document.querySelector(${JSON.stringify(field("host"))}) ? true : null;`);
    await typeInto(app, "host", "127.0.0.1");
    await typeInto(app, "username", server.user);
    await typeInto(app, "port", String(server.port));
    await typeInto(app, "folder", `~/missing${kEnter}`);
    const refusal = await app.waitFor(
      "the core's sentence",
      "return document.querySelector('.vz-ssh-form [role=alert]')?.textContent ?? null;",
      90000,
    );
    assert.equal(refusal, kFolderUnavailable);
    assert.deepEqual(await values(app), ["127.0.0.1", server.user, String(server.port), "~/missing"]);
    await app.screenshot("refused");

    await typeInto(app, "folder", `~/project${kEnter}`);
    id = await app.waitFor(
      "the new row",
      `const row = [...document.querySelectorAll(".vz-rail-workspace")].find(
         (r) => r.querySelector(".vz-rail-detail")?.textContent === "SSH · 127.0.0.1");
       return row && !document.querySelector(".vz-ssh-form") ? row.dataset.workspaceId : null;`,
      90000,
    );
    await app.waitFor("the workspace opened", `return location.pathname === "/code/${id}" || null;`);
    await app.screenshot("added");
  } finally {
    await app.quit();
  }

  // Stored with the folder as the machine resolved it.
  const stored = sql(
    desktop,
    `SELECT json_extract(ssh_json, '$.host'), json_extract(ssh_json, '$.folder') FROM workspaces WHERE id = '${id}';`,
  ).trim();
  assert.equal(stored, `127.0.0.1|${server.home}/project`);

  const again = await desktop.launch();
  try {
    await again.ready();
    await again.waitFor("the stored row", `return document.querySelector('[data-workspace-id="${id}"]') ? true : null;`);
  } finally {
    await again.quit();
  }
});
