// The routines list's state and how each event moves it: the snapshot as
// last read or answered, a read's failure, the sentence of the last refusal
// beside the routine (or the editor) it was for, the editor, the routine
// being acted on, and each run asked for whose answer never came (asked for
// again with the same request, so the core runs it once). Every edit acts
// on the snapshot's revision of the routine's Agent.

import type { Failure, Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import { type RoutineContents, type RunNowRequest, newRunNowRequest } from "./routines_api";
import { type Routine, type RoutineSnapshot, revisionOf } from "./routine_view";

export const kRoutineConflictCode = "routine_conflict";

export type Editing = { routine: Routine | null; agentId: string } | null;

export interface RoutinesState {
  snapshot: RoutineSnapshot | null;
  loadFailure: Failure | null;
  refusal: { at: string; failure: Failure } | null;
  editing: Editing;
  busy: string | null;
  unanswered: ReadonlyMap<string, RunNowRequest>;
}

// What an edit's answer is of: the editor's save, or a routine's toggle,
// run or delete.
export type Edit = "save" | "toggle" | "run" | "delete";

export type RoutinesEvent =
  | { kind: "listed"; outcome: Outcome<RoutineSnapshot> }
  | { kind: "reload" }
  | { kind: "edit"; editing: Editing }
  | { kind: "closeEditor" }
  | { kind: "save"; contents: RoutineContents }
  | { kind: "toggle"; routine: Routine }
  // `requestId` is drawn by the caller, for a run not asked for before.
  | { kind: "run"; routine: Routine; requestId: string }
  | { kind: "delete"; routine: Routine }
  | { kind: "answered"; edit: Edit; at: string; outcome: Outcome<RoutineSnapshot> };

export type RoutinesEffect =
  | { kind: "list" }
  | { kind: "create"; agentId: string; revision: string; contents: RoutineContents }
  | { kind: "update"; agentId: string; routineId: string; revision: string; contents: RoutineContents }
  | { kind: "setEnabled"; routine: Routine; enabled: boolean; revision: string }
  | { kind: "runNow"; request: RunNowRequest }
  | { kind: "remove"; routine: Routine; revision: string };

export function startRoutines(): Step<RoutinesState, RoutinesEffect> {
  return step({ snapshot: null, loadFailure: null, refusal: null, editing: null, busy: null, unanswered: new Map() }, { kind: "list" });
}

const revision = (state: RoutinesState, agentId: string) => (state.snapshot === null ? "" : revisionOf(state.snapshot, agentId));

// Whether an answer was lost on its way, so the same run is asked for again.
const lost = (failure: Failure) => failure.kind === "error" && failure.code === "internal_error";

function save(state: RoutinesState, contents: RoutineContents): Step<RoutinesState, RoutinesEffect> {
  if (state.editing === null) return step(state);
  const { routine, agentId } = state.editing;
  const next = { ...state, busy: "editor" };
  const at = revision(state, agentId);
  return routine === null
    ? step(next, { kind: "create", agentId, revision: at, contents })
    : step(next, { kind: "update", agentId, routineId: routine.id, revision: at, contents });
}

function run(state: RoutinesState, routine: Routine, requestId: string): Step<RoutinesState, RoutinesEffect> {
  const request = state.unanswered.get(routine.id) ?? newRunNowRequest(routine.agentId, routine.id, revision(state, routine.agentId), requestId);
  const unanswered = new Map(state.unanswered).set(routine.id, request);
  return step({ ...state, busy: routine.id, unanswered }, { kind: "runNow", request });
}

// An edit's answer: its snapshot, or its sentence at `at` (the list read
// again when the routines changed meanwhile).
function answered(state: RoutinesState, event: Extract<RoutinesEvent, { kind: "answered" }>): Step<RoutinesState, RoutinesEffect> {
  const { outcome, edit, at } = event;
  let unanswered = state.unanswered;
  if (edit === "run" && (outcome.ok || !lost(outcome.failure))) {
    unanswered = new Map(unanswered);
    (unanswered as Map<string, RunNowRequest>).delete(at);
  }
  const next = { ...state, busy: null, unanswered };
  if (outcome.ok) return step({ ...next, snapshot: outcome.value, refusal: null, editing: edit === "save" ? null : state.editing });
  const conflict = outcome.failure.kind === "error" && outcome.failure.code === kRoutineConflictCode;
  const refused = { ...next, refusal: { at, failure: outcome.failure } };
  return conflict ? step(refused, { kind: "list" }) : step(refused);
}

export function reduceRoutines(state: RoutinesState, event: RoutinesEvent): Step<RoutinesState, RoutinesEffect> {
  switch (event.kind) {
    case "listed": {
      const { outcome } = event;
      return step({ ...state, snapshot: outcome.ok ? outcome.value : state.snapshot, loadFailure: outcome.ok ? null : outcome.failure });
    }
    case "reload":
      return step(state, { kind: "list" });
    case "edit":
      return step({ ...state, editing: event.editing });
    case "closeEditor":
      return step({ ...state, editing: null, refusal: null });
    case "save":
      return save(state, event.contents);
    case "toggle": {
      const { routine } = event;
      return step({ ...state, busy: routine.id }, { kind: "setEnabled", routine, enabled: !routine.enabled, revision: revision(state, routine.agentId) });
    }
    case "run":
      return run(state, event.routine, event.requestId);
    case "delete":
      return step({ ...state, busy: event.routine.id }, { kind: "remove", routine: event.routine, revision: revision(state, event.routine.agentId) });
    case "answered":
      return answered(state, event);
  }
}
