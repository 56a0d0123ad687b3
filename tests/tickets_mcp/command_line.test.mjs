// The command line of velmora-tickets: what an MCP client's configuration
// may hold, and the two lines standard error shows for anything else.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";

import { connections, makeBoard, program } from "./support/board.mjs";

const usage = "Usage: velmora-tickets mcp --directory <task storage folder> --connection <connection ID>\n";
const refused = "The local task server could not complete its request.\n";

test("accepts the two option pairs in either order and refuses everything else", async () => {
  const board = await makeBoard();
  const folder = board.folder;
  const id = connections.writer;
  const cases = [
    { args: ["mcp", "--directory", folder, "--connection", id], status: 0, stderr: "" },
    { args: ["mcp", "--connection", id, "--directory", folder], status: 0, stderr: "" },
    { args: ["mcp", "--directory", "Tickets", "--connection", id], status: 1, stderr: refused },
    { args: ["mcp", "--directory", folder, "--connection", id, "--verbose"], status: 1, stderr: refused },
    { args: ["serve", "--directory", folder, "--connection", id], status: 1, stderr: refused },
    { args: ["mcp", "--directory", folder, "--connection", "agent-1"], status: 1, stderr: usage + refused },
    { args: ["mcp", "--directory", folder], status: 1, stderr: usage + refused },
    { args: ["mcp", "--connection", id], status: 1, stderr: usage + refused },
    { args: [], status: 1, stderr: usage + refused },
  ];
  try {
    for (const { args, status, stderr } of cases) {
      const run = spawnSync(program(), args, { input: "", encoding: "utf8" });
      assert.equal(run.status, status, args.join(" "));
      assert.equal(run.stderr, stderr, args.join(" "));
      assert.equal(run.stdout, "", args.join(" "));
    }
  } finally {
    await board.remove();
  }
});

test("opens nothing before the first message", async () => {
  const board = await makeBoard();
  const folder = path.join(board.folder, "not-yet");
  try {
    const run = spawnSync(program(), ["mcp", "--directory", folder, "--connection", connections.writer], { input: "" });
    assert.equal(run.status, 0);
    assert.equal(existsSync(folder), false);
  } finally {
    await board.remove();
  }
});
