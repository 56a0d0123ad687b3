// The ticket commands of the real program: the page works the board in the
// data folder, connects an agent, and the configuration it is shown starts
// the staged tickets tool, which serves the same board over its standard
// input and output.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";

let desktop;
let app;

before(async () => {
  desktop = await Desktop.start("tickets");
  app = await desktop.launch();
  await app.ready();
});

after(async () => {
  await app?.quit();
  await desktop?.stop();
});

const line = (message) => JSON.stringify(message) + "\n";

test("an agent started from the shown configuration works the board the page wrote", async () => {
  const fresh = await app.invoke("ticket_snapshot", {});
  assert.ok(fresh.ok, JSON.stringify(fresh));
  assert.equal("receipts" in fresh.ok, false);
  assert.deepEqual(fresh.ok.issues, []);

  const saved = await app.invoke("ticket_call", {
    request: { tool: "save_issue", arguments: { idempotencyKey: "e2e-1", title: "Ship the task board" } },
  });
  assert.equal(saved.ok?.id, "ZTH-1", JSON.stringify(saved));

  const connected = await app.invoke("ticket_connect", { request: { name: "End-to-end agent", readOnly: false } });
  const server = connected.ok?.mcpServers?.["velmora-tickets"];
  assert.ok(server, JSON.stringify(connected));
  const tickets = join(desktop.dataFolder, "Tickets");
  assert.deepEqual(server.args.slice(0, 4), ["mcp", "--directory", tickets, "--connection"]);
  assert.equal(dirname(server.command), join(desktop.dataFolder, "TicketMCP"));
  assert.equal(statSync(dirname(server.command)).mode & 0o777, 0o700);

  const run = spawnSync(server.command, server.args, {
    input:
      line({
        jsonrpc: "2.0",
        id: 1,
        method: "initialize",
        params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "e2e", version: "1" } },
      }) +
      line({ jsonrpc: "2.0", method: "notifications/initialized" }) +
      line({ jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "list_issues", arguments: {} } }),
    encoding: "utf8",
    timeout: 60_000,
  });
  assert.equal(run.status, 0, run.stderr);
  const answers = run.stdout.trim().split("\n").map((text) => JSON.parse(text));
  assert.equal(answers.length, 2, run.stdout);
  assert.equal(answers[0].result?.serverInfo?.name, "velmora_tickets");
  assert.equal(answers[1].result?.structuredContent?.issues?.[0]?.title, "Ship the task board");

  // Revoked from the page, the same configuration no longer opens a session.
  const id = server.args[4];
  assert.deepEqual(await app.invoke("ticket_revoke", { request: { id } }), { ok: null });
  assert.deepEqual(await app.invoke("ticket_configuration", { request: { id } }), {
    error: {
      code: "connection_revoked",
      message: "This task connection was revoked. Create a new connection in Tasks.",
    },
  });
  assert.ok(existsSync(server.command), "the staged copy stays");
});
