// An Agent's chats as the chats section holds them, and how each event
// moves them: the history as last read, the tabs in the user's order, the
// open chat (remembered for the Agent across visits), the side panel, the
// open chat's removal (a delete waits for its confirmation) and the
// failures to show. The strip's first frame holds the tabs alone; the open
// chat's view comes with the frame after.

import type { Failure, Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import { type AgentChatHistory, moveTo, orderTabs } from "./agent_types";

export type Panel = "chats" | "archive" | "search";

export interface AgentChatsState {
  history: AgentChatHistory | null;
  order: string[];
  failure: Failure | null;
  openId: string | null;
  panel: Panel;
  linkFailure: Failure | null;
  confirmingDelete: boolean;
  // The open chat's archive or delete, asked for from its header's menu.
  removing: { id: string; remove: boolean } | null;
  viewShown: boolean;
}

export type AgentChatsEvent =
  | { kind: "read"; outcome: Outcome<AgentChatHistory> }
  | { kind: "refresh" }
  | { kind: "painted" }
  // A tab chosen, or a chat found by the search.
  | { kind: "open"; id: string }
  | { kind: "move"; id: string; index: number }
  | { kind: "reordered"; outcome: Outcome<unknown> }
  | { kind: "newChat" }
  | { kind: "created"; outcome: Outcome<{ id: string }> }
  | { kind: "panel"; panel: Exclude<Panel, "chats"> }
  | { kind: "restored"; id: string }
  | { kind: "confirming"; on: boolean }
  | { kind: "remove"; id: string; remove: boolean }
  | { kind: "removalSettled" }
  // The open chat is gone; `history` is the Agent's chats without it.
  | { kind: "removed"; id: string; history: AgentChatHistory }
  | { kind: "linkOpened"; outcome: Outcome<unknown> };

export type AgentChatsEffect =
  | { kind: "readHistory" }
  // The open chat to remember for the Agent, or none.
  | { kind: "remember"; id: string | null }
  | { kind: "reorder"; ids: string[] }
  | { kind: "create" }
  // The chat's live run and copies are let go.
  | { kind: "forget"; id: string };

// `read`: the chats already read when the section first shows, if any;
// `openId`: the chat last open for the Agent.
export function startAgentChats(read: Outcome<AgentChatHistory> | null, openId: string | null): Step<AgentChatsState, AgentChatsEffect> {
  const state: AgentChatsState = {
    history: null,
    order: [],
    failure: null,
    openId,
    panel: "chats",
    linkFailure: null,
    confirmingDelete: false,
    removing: null,
    viewShown: false,
  };
  return read === null ? step(state, { kind: "readHistory" }) : step(settled(state, read));
}

function shown(state: AgentChatsState, history: AgentChatHistory): AgentChatsState {
  return { ...state, history, order: orderTabs(history.summaries).map((summary) => summary.id) };
}

function settled(state: AgentChatsState, outcome: Outcome<AgentChatHistory>): AgentChatsState {
  const next = outcome.ok ? shown(state, outcome.value) : state;
  return { ...next, failure: outcome.ok ? null : outcome.failure };
}

// Opens chat `id` in the chats panel.
function opened(state: AgentChatsState, id: string | null, ...then: AgentChatsEffect[]): Step<AgentChatsState, AgentChatsEffect> {
  return step({ ...state, panel: "chats", openId: id }, { kind: "remember", id }, ...then);
}

function created(state: AgentChatsState, outcome: Outcome<{ id: string }>): Step<AgentChatsState, AgentChatsEffect> {
  if (!outcome.ok) return step({ ...state, failure: outcome.failure });
  return opened({ ...state, failure: null }, outcome.value.id, { kind: "readHistory" });
}

export function reduceAgentChats(state: AgentChatsState, event: AgentChatsEvent): Step<AgentChatsState, AgentChatsEffect> {
  switch (event.kind) {
    case "read":
      return step(settled(state, event.outcome));
    case "refresh":
      return step(state, { kind: "readHistory" });
    case "painted":
      return step({ ...state, viewShown: true });
    case "open":
      return opened({ ...state, confirmingDelete: false }, event.id);
    case "move": {
      const order = moveTo(state.order, event.id, event.index);
      return step({ ...state, order }, { kind: "reorder", ids: order });
    }
    case "reordered":
      return step(event.outcome.ok ? state : { ...state, failure: event.outcome.failure }, { kind: "readHistory" });
    case "newChat":
      return step(state, { kind: "create" });
    case "created":
      return created(state, event.outcome);
    case "panel":
      return step({ ...state, panel: state.panel === event.panel ? "chats" : event.panel });
    case "restored":
      return opened(state, event.id, { kind: "readHistory" });
    case "confirming":
      return step({ ...state, confirmingDelete: event.on });
    case "remove":
      return step({ ...state, removing: { id: event.id, remove: event.remove } });
    case "removalSettled":
      return step({ ...state, removing: null });
    case "removed":
      return step({ ...shown(state, event.history), openId: null }, { kind: "forget", id: event.id }, { kind: "remember", id: null });
    case "linkOpened":
      return step({ ...state, linkFailure: event.outcome.ok ? null : event.outcome.failure });
  }
}

// The tabs in the user's order, and the chat shown: the open one while it
// is listed, else the first tab.
export function tabsOf(state: AgentChatsState) {
  const summaries = new Map((state.history?.summaries ?? []).map((summary) => [summary.id, summary]));
  const tabs = state.order.flatMap((id) => (summaries.has(id) ? [summaries.get(id)!] : []));
  const shownId = state.openId !== null && summaries.has(state.openId) ? state.openId : (tabs[0]?.id ?? null);
  return { summaries, tabs, shownId };
}
