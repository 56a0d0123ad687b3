// The Agents screen's state and how each event moves it: the open Agent
// (remembered for the window), the new Agent's forms, the Agent chosen whose
// reads are not in yet and what was read for the one shown, the rail's last
// failure and a notice over the main part. A chosen Agent shows once its
// profile and chats are in, or once the wait for them has passed (then it
// shows as loading); choosing another, the home or a new Agent meanwhile
// drops it.

import type { Failure, Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import type { EarlyAgent } from "./agent_open";
import type { ArrangedAgent } from "./agent_types";

export interface AgentsScreenState {
  openId: string | null;
  creating: boolean;
  choosing: string | null;
  // What was read ahead for the Agent shown.
  early: { id: string; read: EarlyAgent } | null;
  railFailure: Failure | null;
  notice: Failure | null;
}

export type AgentsScreenEvent =
  // `agent`: the chosen Agent as the rail lists it, if it does.
  | { kind: "choose"; id: string; agent: ArrangedAgent | undefined }
  | { kind: "prepared"; id: string; read: EarlyAgent }
  | { kind: "home" }
  | { kind: "newAgent" }
  | { kind: "cancelNew" }
  // A new Agent, with the failure of its starter content, if any.
  | { kind: "created"; id: string; notice: Failure | null }
  | { kind: "deleted" }
  | { kind: "readRail" }
  | { kind: "railRead"; outcome: Outcome<unknown> }
  | { kind: "move"; id: string; toIndex: number }
  | { kind: "pin"; id: string; pinned: boolean };

export type AgentsScreenEffect =
  | { kind: "prepare"; id: string; engine: ArrangedAgent["engine"] }
  | { kind: "remember"; id: string | null }
  | { kind: "readRail" }
  | { kind: "move"; id: string; toIndex: number }
  | { kind: "pin"; id: string; pinned: boolean };

type Next = Step<AgentsScreenState, AgentsScreenEffect>;

export function startAgentsScreen(openId: string | null, creating: boolean): Next {
  return step({ openId, creating, choosing: null, early: null, railFailure: null, notice: null });
}

// Shows Agent `id` (or the home), dropping a choice still waiting.
function opened(state: AgentsScreenState, id: string | null, ...then: AgentsScreenEffect[]): Next {
  return step({ ...state, choosing: null, openId: id, notice: null }, { kind: "remember", id }, ...then);
}

function chosen(state: AgentsScreenState, id: string, agent: ArrangedAgent | undefined): Next {
  if (agent === undefined || id === state.openId) return opened({ ...state, creating: false }, id);
  return step({ ...state, choosing: id }, { kind: "prepare", id, engine: agent.engine });
}

export function reduceAgentsScreen(state: AgentsScreenState, event: AgentsScreenEvent): Next {
  switch (event.kind) {
    case "choose":
      return chosen(state, event.id, event.agent);
    case "prepared":
      // Another Agent, the home or a new Agent was chosen meanwhile.
      if (state.choosing !== event.id) return step(state);
      return opened({ ...state, creating: false, early: { id: event.id, read: event.read } }, event.id);
    case "home":
      return opened({ ...state, creating: false }, null);
    case "newAgent":
      return step({ ...state, choosing: null, creating: true });
    case "cancelNew":
      return step({ ...state, creating: false });
    case "created": {
      const { state: next, effects } = opened({ ...state, creating: false }, event.id, { kind: "readRail" });
      return step({ ...next, notice: event.notice }, ...effects);
    }
    case "deleted":
      return opened(state, null, { kind: "readRail" });
    case "readRail":
      return step(state, { kind: "readRail" });
    case "railRead":
      return step({ ...state, railFailure: event.outcome.ok ? null : event.outcome.failure });
    case "move":
      return step(state, { kind: "move", id: event.id, toIndex: event.toIndex });
    case "pin":
      return step(state, { kind: "pin", id: event.id, pinned: event.pinned });
  }
}

// What the early read holds for Agent `id`, if it was read ahead.
export function earlyFor(state: AgentsScreenState, id: string): EarlyAgent | null {
  return state.early?.id === id ? state.early.read : null;
}
