// The board screen's state and how each event moves it: the board and the
// runs as last read, a read's failure, the sentence of the last refusal
// beside what it was for, the notice of a run that ended, the filters, and
// the task or panel open beside the columns (shown in the address, and kept
// while other screens show). A change's answer reads the board again when
// it went through or was refused as stale; every run event reads it again,
// since a run moves its task and subtasks.

import type { Failure, Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import { readsAgain } from "./board_api";
import { type Board, type Filters, type Run, type RunSnapshot, kNoFilters } from "./board_view";

export interface Refusal {
  // What it was for: a task id, "board", "connections" or "run".
  at: string;
  message: string;
}

export type Side = "task" | "new" | "connections" | null;

export interface BoardScreenState {
  board: Board | null;
  runs: RunSnapshot | null;
  loadFailure: Failure | null;
  refusal: Refusal | null;
  notice: string | null;
  filters: Filters;
  selected: string | null;
  side: Side;
}

export type BoardEvent =
  | { kind: "read"; outcome: Outcome<Board> }
  | { kind: "runsRead"; outcome: Outcome<RunSnapshot> }
  | { kind: "runsChanged"; snapshot: RunSnapshot | null }
  | { kind: "runCompleted"; run: Run | null }
  | { kind: "settled"; at: string; outcome: Outcome<unknown> }
  | { kind: "runsSettled"; at: string; outcome: Outcome<RunSnapshot> }
  | { kind: "refused"; refusal: Refusal | null }
  | { kind: "reload" }
  | { kind: "dismissNotice" }
  | { kind: "filter"; filters: Filters }
  | { kind: "open"; taskId: string }
  | { kind: "side"; side: Side };

export type BoardEffect =
  | { kind: "read" }
  | { kind: "readRuns" }
  // The task shown beside the columns changed (or none is).
  | { kind: "show"; taskId: string | null };

const shownTask = (state: BoardScreenState) => (state.side === "task" ? state.selected : null);

// The board opens on the task the address names, else on the one open when
// it was left.
export function startBoard(opened: string | null): Step<BoardScreenState, BoardEffect> {
  const state: BoardScreenState = {
    board: null,
    runs: null,
    loadFailure: null,
    refusal: null,
    notice: null,
    filters: kNoFilters,
    selected: opened,
    side: opened === null ? null : "task",
  };
  return step(state, { kind: "show", taskId: shownTask(state) }, { kind: "read" }, { kind: "readRuns" });
}

function opened(state: BoardScreenState, next: BoardScreenState): Step<BoardScreenState, BoardEffect> {
  const taskId = shownTask(next);
  return taskId === shownTask(state) ? step(next) : step(next, { kind: "show", taskId });
}

export function reduceBoard(state: BoardScreenState, event: BoardEvent): Step<BoardScreenState, BoardEffect> {
  switch (event.kind) {
    case "read": {
      const { outcome } = event;
      return step({ ...state, board: outcome.ok ? outcome.value : state.board, loadFailure: outcome.ok ? null : outcome.failure });
    }
    case "runsRead":
      return step(event.outcome.ok ? { ...state, runs: event.outcome.value } : state);
    case "runsChanged":
      return step(event.snapshot === null ? state : { ...state, runs: event.snapshot }, { kind: "read" });
    case "runCompleted":
      return step(event.run === null ? state : { ...state, notice: `${event.run.taskId} finished: ${event.run.title}` });
    case "settled": {
      // A conflict shows the store's sentence over the task as it now stands.
      const { outcome, at } = event;
      const next = { ...state, refusal: outcome.ok ? null : { at, message: outcome.failure.message } };
      return readsAgain(outcome) ? step(next, { kind: "read" }) : step(next);
    }
    case "runsSettled": {
      const { outcome, at } = event;
      return step({ ...state, runs: outcome.ok ? outcome.value : state.runs, refusal: outcome.ok ? null : { at, message: outcome.failure.message } });
    }
    case "refused":
      return step({ ...state, refusal: event.refusal });
    case "reload":
      return step(state, { kind: "read" });
    case "dismissNotice":
      return step({ ...state, notice: null });
    case "filter":
      return step({ ...state, filters: event.filters });
    case "open":
      return opened(state, { ...state, selected: event.taskId, side: "task" });
    case "side":
      return opened(state, { ...state, side: event.side });
  }
}
