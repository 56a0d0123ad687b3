// Golden line transcripts of velmora-tickets: the lines an MCP client sends
// and the exact lines the program answers, for what the official client never
// sends (oversized lines, batches, wrong ids, requests before initialize,
// input that ends inside a line). Each file in transcripts/ is one session on
// a fresh copy of the fixture board:
//
//   # ...              a comment; blank lines are ignored too
//   @connection NAME   act as connection writer (default), reader or unknown
//   @exit N            the exit status the session must end with (default 0)
//   > TEXT             send TEXT and a line feed
//   >cr TEXT           send TEXT, a carriage return and a line feed
//   >oversized N       send a JSON string of exactly N bytes and a line feed
//   >unfinished TEXT   send TEXT without a line feed; the input ends there
//   < TEXT             the next line the program writes
//
// All input is written at once and then closed; the program must answer in
// input order and write nothing else, to standard output or standard error.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { commandLine, connections, makeBoard, program } from "./support/board.mjs";

const folder = path.join(path.dirname(fileURLToPath(import.meta.url)), "transcripts");

function parse(text, name) {
  const session = { connection: "writer", exit: 0, input: [], expected: [] };
  for (const [index, line] of text.split("\n").entries()) {
    const where = `${name}:${index + 1}`;
    if (line === "" || line.startsWith("#")) continue;
    const [, directive, rest] = line.match(/^(@\w+|>\w*|<)(?: (.*))?$/s) ?? [];
    const argument = rest ?? "";
    switch (directive) {
      case "@connection":
        assert.ok(argument in connections, `${where}: no connection ${argument}`);
        session.connection = argument;
        break;
      case "@exit":
        session.exit = Number(argument);
        break;
      case ">":
        session.input.push(Buffer.from(`${argument}\n`));
        break;
      case ">cr":
        session.input.push(Buffer.from(`${argument}\r\n`));
        break;
      case ">oversized":
        session.input.push(Buffer.from(`"${"x".repeat(Number(argument) - 2)}"\n`));
        break;
      case ">unfinished":
        session.input.push(Buffer.from(argument));
        break;
      case "<":
        session.expected.push(argument);
        break;
      default:
        assert.fail(`${where}: cannot read "${line.slice(0, 40)}"`);
    }
  }
  return session;
}

function run(session, folderPath) {
  return new Promise((resolve, reject) => {
    const child = spawn(program(), commandLine(folderPath, connections[session.connection]), { stdio: "pipe" });
    let stdout = "";
    let stderr = "";
    child.stdout.setEncoding("utf8").on("data", (text) => (stdout += text));
    child.stderr.setEncoding("utf8").on("data", (text) => (stderr += text));
    child.on("error", reject);
    child.on("close", (status) => resolve({ status, stdout, stderr }));
    child.stdin.end(Buffer.concat(session.input));
  });
}

for (const file of readdirSync(folder).filter((name) => name.endsWith(".txt")).sort()) {
  test(file.replace(/\.txt$/, "").replaceAll("_", " "), async () => {
    const session = parse(readFileSync(path.join(folder, file), "utf8"), file);
    const board = await makeBoard();
    try {
      const { status, stdout, stderr } = await run(session, board.folder);
      const lines = stdout === "" ? [] : stdout.replace(/\n$/, "").split("\n");
      assert.ok(stdout === "" || stdout.endsWith("\n"), "every answer ends with a line feed");
      assert.deepEqual(lines, session.expected);
      assert.equal(stderr, "");
      assert.equal(status, session.exit);
    } finally {
      await board.remove();
    }
  });
}
