// velmora-tickets as a real MCP client sees it: the official TypeScript SDK's
// client starts the built program over standard input and output.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { CallToolResultSchema, ErrorCode, McpError } from "@modelcontextprotocol/sdk/types.js";

import { commandLine, connections, makeBoard, program, toolCatalog } from "./support/board.mjs";

// A connected client; `stderr` collects what the program wrote there.
async function connect(board, connection) {
  const transport = new StdioClientTransport({ command: program(), args: commandLine(board.folder, connection), stderr: "pipe" });
  const session = { stderr: "" };
  transport.stderr?.setEncoding("utf8");
  transport.stderr?.on("data", (text) => {
    session.stderr += text;
  });
  session.client = new Client({ name: "velmora-tests", version: "1.0.0" });
  await session.client.connect(transport);
  return session;
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("the request succeeded");
}

function assertProtocolError(error, code, message) {
  assert.ok(error instanceof McpError, `expected a protocol error, got ${error}`);
  assert.equal(error.code, code);
  assert.match(error.message, new RegExp(message));
}

describe("the official MCP client", () => {
  let board;
  let writer;
  before(async () => {
    board = await makeBoard();
    writer = await connect(board, connections.writer);
  });
  after(async () => {
    await writer?.client.close();
    await board?.remove();
  });

  test("initializes with the server's identity and instructions", () => {
    assert.deepEqual(writer.client.getServerVersion(), { name: "velmora_tickets", title: "Velmora Tasks", version: "1.0.0" });
    assert.deepEqual(writer.client.getServerCapabilities(), { tools: {} });
    assert.match(writer.client.getInstructions(), /^Tasks are local files\. .* Assignment does not run an agent\.$/);
  });

  test("lists the seventeen tools with their schemas", async () => {
    const catalog = JSON.parse(await readFile(toolCatalog, "utf8"));
    const { tools, nextCursor } = await writer.client.listTools();
    assert.equal(nextCursor, undefined);
    assert.equal(tools.length, 17);
    assert.deepEqual(tools, catalog);
  });

  test("reads with a read tool and pages through list_issues with the cursor", async () => {
    const workspace = await writer.client.callTool({ name: "get_workspace", arguments: {} });
    assert.equal(workspace.isError, false);
    assert.deepEqual(JSON.parse(workspace.content[0].text), workspace.structuredContent);

    const seen = [];
    const sizes = [];
    let cursor;
    do {
      const page = await writer.client.callTool({ name: "list_issues", arguments: cursor ? { cursor } : {} });
      assert.equal(page.isError, false, page.content[0].text);
      sizes.push(page.structuredContent.issues.length);
      seen.push(...page.structuredContent.issues.map((issue) => issue.id));
      cursor = page.structuredContent.nextCursor;
    } while (cursor);
    assert.deepEqual(sizes, [50, 50, 20]);
    const open = board.board.issues.filter((issue) => issue.archivedAt === null).map((issue) => issue.id);
    assert.deepEqual([...seen].sort(), [...open].sort());
  });

  test("writes a task that a read and the storage folder then show", async () => {
    const request = { name: "save_issue", arguments: { idempotencyKey: "sdk-1", title: "Answer real clients", priority: 2 } };
    const saved = await writer.client.callTool(request);
    assert.equal(saved.isError, false, saved.content[0].text);
    const { id } = saved.structuredContent;
    assert.equal(id, `ZTH-${board.board.nextNumber}`);

    const again = await writer.client.callTool(request);
    assert.deepEqual(again.structuredContent, saved.structuredContent, "a repeat with the same key replays the answer");

    const read = await writer.client.callTool({ name: "get_issue", arguments: { id } });
    assert.equal(read.structuredContent.title, "Answer real clients");
    const stored = await board.read();
    const task = stored.issues.find((issue) => issue.id === id);
    assert.equal(task.title, "Answer real clients");
    assert.equal(stored.history.at(-1).actor, "Writer agent", "the change is the connection's");
  });

  test("reports store failures as tool errors and goes on", async () => {
    const missing = await writer.client.callTool({ name: "get_issue", arguments: { id: "ZTH-9999" } });
    assert.equal(missing.isError, true);
    assert.match(missing.content[0].text, /^not_found: /);
    assert.deepEqual(missing.structuredContent, { error: "not_found" });

    const invalid = await writer.client.callTool({ name: "list_issues", arguments: { limit: 0 } });
    assert.deepEqual(invalid.structuredContent, { error: "invalid_request" });
    assert.equal((await writer.client.ping()).constructor, Object);
  });

  test("answers protocol errors for unknown tools and arguments of the wrong shape", async () => {
    assertProtocolError(await rejection(writer.client.callTool({ name: "drop_board", arguments: {} })), ErrorCode.InvalidParams, "Unknown tool");
    const badArguments = writer.client.request(
      { method: "tools/call", params: { name: "get_issue", arguments: ["ZTH-1"] } },
      CallToolResultSchema,
    );
    assertProtocolError(await rejection(badArguments), ErrorCode.InvalidParams, "Invalid tool arguments");
    assertProtocolError(await rejection(writer.client.listTools({ cursor: "next" })), ErrorCode.InvalidParams, "Invalid tool catalog cursor");
    assert.equal(writer.stderr, "", "nothing but fatal errors goes to standard error");
  });

  test("a read-only connection sees the eleven read tools and cannot write", async () => {
    const reader = await connect(board, connections.reader);
    try {
      const { tools } = await reader.client.listTools();
      assert.equal(tools.length, 11);
      assert.ok(tools.every((tool) => tool.annotations.readOnlyHint === true));
      const refused = await reader.client.callTool({ name: "save_issue", arguments: { idempotencyKey: "r", title: "No" } });
      assert.deepEqual(refused.structuredContent, { error: "read_only" });
    } finally {
      await reader.client.close();
    }
  });

  test("a connection the board does not know cannot initialize", async () => {
    const error = await rejection(connect(board, connections.unknown));
    assertProtocolError(error, -32000, "connection_revoked");
  });
});
