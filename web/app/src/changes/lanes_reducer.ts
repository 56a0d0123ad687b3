// A workspace's lanes as a state machine: the list the core last answered, a
// new lane's name as it is typed, the lane whose removal waits for the
// user's answer, and one lane command at a time, whose answer replaces the
// list or stands as its failure beside the control that sent it.

import type { Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import { type Lane, type LanesView, slugFits } from "./lanes_api";

export type LaneCall = { kind: "list" } | { kind: "create"; slug: string } | { kind: "recover"; laneId: string } | { kind: "remove"; laneId: string };

export interface LanesState {
  view: LanesView | null;
  // `at` names the control: "list", "create", "recover:<lane id>" or "remove:<lane id>".
  failure: { at: string; message: string } | null;
  busy: string | null;
  slug: string;
  removing: Lane | null;
}

export type LanesEvent =
  | { kind: "answered"; at: string; call: LaneCall; outcome: Outcome<LanesView> }
  | { kind: "type"; slug: string }
  | { kind: "create" }
  | { kind: "recover"; lane: Lane }
  | { kind: "askRemove"; lane: Lane }
  | { kind: "cancelRemove" }
  | { kind: "remove" };

export type LanesEffect =
  | { kind: "call"; at: string; call: LaneCall }
  // A lane's workspace was enrolled or hidden: the rail reads its list again.
  | { kind: "workspacesChanged" };

type Next = Step<LanesState, LanesEffect>;

export function startLanes(): Next {
  return step({ view: null, failure: null, busy: "list", slug: "", removing: null }, { kind: "call", at: "list", call: { kind: "list" } });
}

function send(state: LanesState, at: string, call: LaneCall): Next {
  if (state.busy !== null) return step(state);
  return step({ ...state, busy: at }, { kind: "call", at, call });
}

function answered(state: LanesState, { at, call, outcome }: Extract<LanesEvent, { kind: "answered" }>): Next {
  const next = { ...state, busy: null };
  if (!outcome.ok) return step({ ...next, failure: { at, message: outcome.failure.message } });
  const shown = { ...next, failure: null, view: outcome.value, slug: call.kind === "create" ? "" : next.slug };
  return call.kind === "list" ? step(shown) : step(shown, { kind: "workspacesChanged" });
}

export function reduceLanes(state: LanesState, event: LanesEvent): Next {
  switch (event.kind) {
    case "answered":
      return answered(state, event);
    case "type":
      return step({ ...state, slug: event.slug });
    case "create":
      return slugFits(state.slug) ? send(state, "create", { kind: "create", slug: state.slug }) : step(state);
    case "recover":
      return send(state, `recover:${event.lane.id}`, { kind: "recover", laneId: event.lane.id });
    case "askRemove":
      return step({ ...state, removing: event.lane });
    case "cancelRemove":
      return step({ ...state, removing: null });
    case "remove": {
      const lane = state.removing;
      return lane === null ? step(state) : send({ ...state, removing: null }, `remove:${lane.id}`, { kind: "remove", laneId: lane.id });
    }
  }
}
