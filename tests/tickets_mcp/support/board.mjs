// A private ticket storage folder holding the 120-task fixture board and two
// tool connections with fixed ids, so that answers are the same every run.

import { mkdtemp, readFile, rm, writeFile, chmod } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repository = path.resolve(here, "../../..");
export const fixtureBoard = path.join(repository, "tests/fixtures/tickets/board-120.json");
export const toolCatalog = path.join(repository, "libs/tickets/tool_catalog.json");

export const connections = {
  writer: "5a4d0d8e-7c1b-4f0e-9d3a-000000000001",
  reader: "5a4d0d8e-7c1b-4f0e-9d3a-000000000002",
  // Named by no record of the board.
  unknown: "5a4d0d8e-7c1b-4f0e-9d3a-000000000009",
};

export function program() {
  const built = process.env.VZ_TICKETS_PROGRAM;
  if (!built) throw new Error("VZ_TICKETS_PROGRAM names no program: run the tests through ctest");
  return built;
}

export function commandLine(folder, connection) {
  return ["mcp", "--directory", folder, "--connection", connection];
}

export async function makeBoard() {
  const folder = await mkdtemp(path.join(tmpdir(), "vz-tickets-"));
  await chmod(folder, 0o700);
  const board = JSON.parse(await readFile(fixtureBoard, "utf8"));
  const createdAt = "2024-03-02T00:00:00.000Z";
  board.connections = [
    { createdAt, id: connections.writer, name: "Writer agent", readOnly: false, revokedAt: null },
    { createdAt, id: connections.reader, name: "Reader agent", readOnly: true, revokedAt: null },
  ];
  await writeFile(path.join(folder, "workspace.json"), JSON.stringify(board), { mode: 0o600 });
  return {
    folder,
    board,
    read: async () => JSON.parse(await readFile(path.join(folder, "workspace.json"), "utf8")),
    remove: () => rm(folder, { recursive: true, force: true }),
  };
}
