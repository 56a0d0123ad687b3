import { describe, expect, it } from "vitest";

import { records } from "@vz/commands";

import { FakeTickets, run } from "../../test/fake_tickets";
import { type Board, type Run, columnsOf, kNoFilters, latestRun, linksOf } from "./board_view";

function board(tickets: FakeTickets): Board {
  return records.TicketBoardView(tickets.board);
}

describe("the board's model", () => {
  it("orders a column by task number, not by text", () => {
    const tickets = new FakeTickets();
    for (let i = 0; i < 12; i++) tickets.add();
    tickets.board.issues.reverse();
    const ids = columnsOf(board(tickets), kNoFilters).get("Backlog")!.map((task) => task.id);
    expect(ids.slice(0, 3)).toEqual(["ZTH-1", "ZTH-2", "ZTH-3"]);
    expect(ids.at(-1)).toBe("ZTH-12");
  });

  it("leaves out tasks of a status it does not know", () => {
    const tickets = new FakeTickets();
    tickets.add({ state: "Someday" });
    const columns = columnsOf(board(tickets), kNoFilters);
    expect([...columns.values()].flat()).toEqual([]);
  });

  it("links a task both ways and skips links to tasks that are gone", () => {
    const tickets = new FakeTickets();
    tickets.add({ blocks: ["ZTH-2", "ZTH-9"], relatedTo: ["ZTH-3"] });
    tickets.add({ parentId: "ZTH-1" });
    tickets.add({ state: "Duplicate", duplicateOf: "ZTH-1" });
    const read = board(tickets);
    const links = linksOf(read, read.issues[0]!);
    expect(links.blocks.map((t) => t.id)).toEqual(["ZTH-2"]);
    expect(links.related.map((t) => t.id)).toEqual(["ZTH-3"]);
    expect(links.children.map((t) => t.id)).toEqual(["ZTH-2"]);
    expect(linksOf(read, read.issues[1]!).blockedBy.map((t) => t.id)).toEqual(["ZTH-1"]);
    expect(linksOf(read, read.issues[2]!).duplicateOf?.id).toBe("ZTH-1");
  });

  it("takes a task's highest attempt as its latest run", () => {
    const tickets = new FakeTickets();
    const task = board((tickets.add(), tickets)).issues[0]!;
    const runs = [run(1, { attempt: 2, id: "b" }), run(1, { attempt: 3, id: "c" }), run(2, { attempt: 9, id: "d" })].map(
      (value) => records.TaskExecution(value) as Run,
    );
    expect(latestRun(runs, task)?.id).toBe("c");
    expect(latestRun([], task)).toBeNull();
  });
});
