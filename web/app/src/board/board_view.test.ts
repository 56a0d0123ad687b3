import { describe, expect, it } from "vitest";

import { records } from "@vz/commands";

import { FakeTickets, run } from "../../test/fake_tickets";
import {
  type Board,
  type HistoryEntry,
  type LinkKind,
  type Run,
  columnsOf,
  historyLine,
  kNoFilters,
  latestRun,
  linkEdit,
  linksOf,
  localStamp,
  namedTask,
  priorityName,
  stageOf,
  threadsOf,
} from "./board_view";

function board(tickets: FakeTickets): Board {
  return records.TicketBoardView(tickets.board);
}

describe("a ticket in words", () => {
  const entry = (action: string, changes: unknown, collection = "issues") =>
    ({ id: "h", action, actor: "You", changes, collection, createdAt: "2026-12-28T13:01:59.472Z", recordId: "r" }) as HistoryEntry;
  it.each([
    ["a new task", entry("created", { blocks: [], createdAt: "t", description: "", id: "1", title: "x", uuid: "u" }), "created the task"],
    ["one change", entry("updated", { title: "y", updatedAt: "t", revision: 2 }), "changed the title"],
    ["two changes", entry("updated", { state: "Todo", priority: 1 }), "changed the status and the priority"],
    ["links of two kinds, said once", entry("updated", { blocks: [], relatedTo: [], dueDate: "2027-01-01", labels: [] }), "changed the links, the due date and the labels"],
    ["bookkeeping only", entry("updated", { updatedAt: "t" }), "updated the task"],
    ["a comment", entry("created", {}, "comments"), "added a comment"],
  ])("says what %s did", (_, line, words) => {
    expect(historyLine(line)).toBe(words);
  });

  it("shows times in the user's zone and priorities by name", () => {
    expect(localStamp("2026-12-28T13:01:59.472Z")).toBe(new Date(Date.UTC(2026, 11, 28, 13, 1, 59)).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }));
    expect(localStamp("not a time")).toBe("not a time");
    expect([0, 1, 2, 3, 4].map(priorityName)).toEqual(["No priority", "Urgent", "High", "Medium", "Low"]);
  });

  it("knows a run's stage tasks by their parent and their title", () => {
    const tickets = new FakeTickets();
    const parent = tickets.add({ title: "Fix the spinner" });
    tickets.add({ title: "Fix the spinner · Implementation", parentId: parent.uuid });
    tickets.add({ title: "Fix the spinner · Review", parentId: parent.id });
    tickets.add({ title: "A sub-task of my own", parentId: parent.uuid });
    tickets.add({ title: "Orphan · Review", parentId: "gone" });
    const shown = board(tickets);
    expect(shown.issues.map((task) => stageOf(shown, task)).map((stage) => stage && `${stage.stage} of ${stage.parent.id}`)).toEqual([
      null, "Implementation of ZTH-1", "Review of ZTH-1", null, null,
    ]);
  });
});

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

  // ZTH-1 blocks ZTH-4 and is related to ZTH-4 and ZTH-5; ZTH-2 is a
  // subtask of ZTH-1; ZTH-3 is a duplicate of ZTH-4. Each row links or
  // unlinks the second task named from the first.
  const kLinkEdits: [string, LinkKind, string, string, boolean, string, Record<string, unknown>][] = [
    ["parent", "parent", "ZTH-4", "ZTH-5", true, "ZTH-4", { parentId: "ZTH-5" }],
    ["parent cleared", "parent", "ZTH-2", "ZTH-1", false, "ZTH-2", { parentId: null }],
    ["blocks added", "blocks", "ZTH-1", "ZTH-2", true, "ZTH-1", { blocks: ["ZTH-4", "ZTH-2"] }],
    ["blocks removed", "blocks", "ZTH-1", "ZTH-4", false, "ZTH-1", { blocks: [] }],
    ["blocked by, the whole list", "blockedBy", "ZTH-4", "ZTH-2", true, "ZTH-4", { blockedBy: ["ZTH-1", "ZTH-2"] }],
    ["blocked by removed", "blockedBy", "ZTH-4", "ZTH-1", false, "ZTH-4", { blockedBy: [] }],
    ["related added", "related", "ZTH-1", "ZTH-2", true, "ZTH-1", { relatedTo: ["ZTH-4", "ZTH-5", "ZTH-2"] }],
    ["related already there", "related", "ZTH-1", "ZTH-5", true, "ZTH-1", { relatedTo: ["ZTH-4", "ZTH-5"] }],
    ["duplicate of", "duplicateOf", "ZTH-1", "ZTH-2", true, "ZTH-1", { duplicateOf: "ZTH-2" }],
    ["no longer a duplicate", "duplicateOf", "ZTH-3", "ZTH-4", false, "ZTH-3", { duplicateOf: null, state: "Backlog" }],
    ["subtask: the other task's parent", "subtask", "ZTH-4", "ZTH-5", true, "ZTH-5", { parentId: "ZTH-4" }],
    ["subtask removed", "subtask", "ZTH-1", "ZTH-2", false, "ZTH-2", { parentId: null }],
  ];

  it.each(kLinkEdits)("saves a link change as one task's members: %s", (_, kind, on, other, linked, saved, fields) => {
    const tickets = new FakeTickets();
    tickets.add({ blocks: ["ZTH-4"], relatedTo: ["ZTH-4", "ZTH-5"] });
    tickets.add({ parentId: "ZTH-1" });
    tickets.add({ state: "Duplicate", duplicateOf: "ZTH-4" });
    tickets.add();
    tickets.add();
    const read = board(tickets);
    const edit = linkEdit(read, namedTask(read, on)!, kind, namedTask(read, other)!, linked);
    expect(edit.task.id).toBe(saved);
    expect(edit.fields).toEqual(fields);
  });

  it("finds a typed task by identifier in either case or by UUID, and nothing else", () => {
    const tickets = new FakeTickets();
    const made = tickets.add();
    const read = board(tickets);
    for (const typed of ["ZTH-1", " zth-1 ", made.uuid]) expect(namedTask(read, typed)?.id).toBe("ZTH-1");
    for (const typed of ["", "ZTH-2", "1"]) expect(namedTask(read, typed)).toBeNull();
  });

  it("threads replies under their top-level comment, a reply without one standing alone", () => {
    const tickets = new FakeTickets();
    tickets.add();
    const comment = (id: string, parentId: string | null, issueId = "ZTH-1") =>
      ({ id, issueId, parentId, author: "You", body: id, createdAt: "", updatedAt: "", revision: 1 });
    tickets.board.comments.push(comment("a", null), comment("b", null), comment("a1", "a"), comment("x", null, "ZTH-2"),
      comment("b1", "b"), comment("a2", "a"), comment("lost", "gone"));
    const threads = threadsOf(board(tickets), board(tickets).issues[0]!);
    expect(threads.map(({ root, replies }) => [root.id, replies.map((reply) => reply.id)])).toEqual([
      ["a", ["a1", "a2"]],
      ["b", ["b1"]],
      ["lost", []],
    ]);
  });
});
