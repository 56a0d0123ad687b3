import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import { type BoardEffect, type BoardEvent, type BoardScreenState, reduceBoard, startBoard } from "./board_reducer";
import { type Board, type RunSnapshot, kNoFilters } from "./board_view";

const board = (revision: number) => ({ schemaVersion: 1, revision, issues: [] }) as unknown as Board;
const runs = (count: number) => ({ schemaVersion: 1, available: true, runs: new Array(count).fill({}), lastError: null }) as unknown as RunSnapshot;
const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const failed = (code: string, message: string): Outcome<never> => ({ ok: false, failure: { kind: "error", code, message } as Failure });

interface Case {
  name: string;
  opened?: string | null;
  events: BoardEvent[];
  // The state's parts checked after the last event, and every effect asked
  // for after the start, in order.
  state: Partial<BoardScreenState>;
  effects: BoardEffect[];
}

const cases: Case[] = [
  {
    name: "a board and its runs read in are shown; a failed read keeps the board and says why",
    events: [
      { kind: "read", outcome: ok(board(1)) },
      { kind: "runsRead", outcome: ok(runs(2)) },
      { kind: "read", outcome: failed("storage", "The board could not be read.") },
    ],
    state: { board: board(1), runs: runs(2), loadFailure: { kind: "error", code: "storage", message: "The board could not be read." } as Failure },
    effects: [],
  },
  {
    name: "a change that went through clears the refusal and reads the board again",
    events: [
      { kind: "refused", refusal: { at: "ZTH-1", message: "Earlier." } },
      { kind: "settled", at: "ZTH-1", outcome: ok(null) },
    ],
    state: { refusal: null },
    effects: [{ kind: "read" }],
  },
  {
    name: "a change refused as stale shows the sentence over the board read again",
    events: [{ kind: "settled", at: "ZTH-1", outcome: failed("revision_conflict", "This record changed.") }],
    state: { refusal: { at: "ZTH-1", message: "This record changed." } },
    effects: [{ kind: "read" }],
  },
  {
    name: "a change refused otherwise shows the sentence and reads nothing",
    events: [{ kind: "settled", at: "new", outcome: failed("invalid_request", "Check the task fields and try again.") }],
    state: { refusal: { at: "new", message: "Check the task fields and try again." } },
    effects: [],
  },
  {
    name: "a run event takes the runs it carries and reads the board; one that does not fit still reads",
    events: [
      { kind: "runsChanged", snapshot: runs(1) },
      { kind: "runsChanged", snapshot: null },
    ],
    state: { runs: runs(1) },
    effects: [{ kind: "read" }, { kind: "read" }],
  },
  {
    name: "a run's end is noticed until dismissed",
    events: [
      { kind: "runCompleted", run: { taskId: "ZTH-3", title: "Ship it" } as never },
      { kind: "runCompleted", run: null },
    ],
    state: { notice: "ZTH-3 finished: Ship it" },
    effects: [],
  },
  {
    name: "a run command's answer replaces the runs, or says why not",
    events: [
      { kind: "runsSettled", at: "board", outcome: ok(runs(3)) },
      { kind: "runsSettled", at: "board", outcome: failed("unavailable", "Task execution storage is unavailable.") },
    ],
    state: { runs: runs(3), refusal: { at: "board", message: "Task execution storage is unavailable." } },
    effects: [],
  },
  {
    name: "opening a task shows it in the address; a panel beside hides it, closing shows none",
    events: [
      { kind: "open", taskId: "ZTH-2" },
      { kind: "open", taskId: "ZTH-2" },
      { kind: "side", side: "connections" },
      { kind: "side", side: null },
      { kind: "dismissNotice" },
    ],
    state: { selected: "ZTH-2", side: null, notice: null },
    effects: [
      { kind: "show", taskId: "ZTH-2" },
      { kind: "show", taskId: null },
    ],
  },
  {
    name: "a board opened on a task shows it beside the columns; the filters change alone",
    opened: "ZTH-7",
    events: [{ kind: "filter", filters: { ...kNoFilters, text: "ship" } }, { kind: "reload" }],
    state: { selected: "ZTH-7", side: "task", filters: { ...kNoFilters, text: "ship" } },
    effects: [{ kind: "read" }],
  },
];

describe("the board screen's reducer", () => {
  it("starts by reading the board and the runs, showing the task it opens on", () => {
    expect(startBoard(null).effects).toEqual([{ kind: "show", taskId: null }, { kind: "read" }, { kind: "readRuns" }]);
    expect(startBoard("ZTH-1")).toMatchObject({ state: { selected: "ZTH-1", side: "task" }, effects: [{ kind: "show", taskId: "ZTH-1" }, { kind: "read" }, { kind: "readRuns" }] });
  });

  it.each(cases)("$name", ({ opened = null, events, state, effects }) => {
    const played = play(reduceBoard, startBoard(opened).state, events);
    expect(played.state).toMatchObject(state);
    expect(played.effects).toEqual(effects);
  });
});
