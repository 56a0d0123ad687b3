// The Chat screen's state and how each event moves it: the history as last
// read, the chats side by side (as the core last stored them: every change
// is stored, unless the stored grid came from a newer build; a grid the core
// cannot store says why), the side panel, the chat a search hit opened with
// the query that found it, and a link that would not open.

import type { ReplyOf } from "@vz/commands";

import type { Failure, Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import type { ChatHistory } from "./chat_types";
import { type ThreadGrid, emptyGrid, gridDocument, gridOfReply, openInGrid } from "./thread_grid";

export type Panel = "history" | "archive" | "search";

type GridDocument = NonNullable<ReturnType<typeof gridDocument>>;

export interface ChatScreenState {
  history: ChatHistory | null;
  historyFailure: Failure | null;
  grid: ThreadGrid;
  // The grid as last stored (or read), as text; a grid of a newer build is
  // never stored over.
  gridStored: string;
  gridReadOnly: boolean;
  gridFailure: Failure | null;
  gridNotices: string[];
  panel: Panel;
  revealed: { threadId: string; query: string } | null;
  linkFailure: Failure | null;
}

export type ChatScreenEvent =
  | { kind: "historyRead"; outcome: Outcome<ChatHistory> }
  | { kind: "refresh" }
  // The history a rename, pin, archive or delete answered.
  | { kind: "history"; history: ChatHistory }
  | { kind: "gridRead"; outcome: Outcome<ReplyOf<"load_thread_grid">> }
  | { kind: "grid"; change: (grid: ThreadGrid) => ThreadGrid }
  | { kind: "gridStored"; outcome: Outcome<unknown> }
  | { kind: "panel"; panel: Panel }
  | { kind: "hit"; threadId: string; query: string }
  | { kind: "created"; id: string }
  | { kind: "linkOpened"; outcome: Outcome<unknown> };

export type ChatScreenEffect = { kind: "readHistory" } | { kind: "readGrid" } | { kind: "storeGrid"; grid: GridDocument };

type Next = Step<ChatScreenState, ChatScreenEffect>;

export function startChatScreen(): Next {
  const state: ChatScreenState = {
    history: null,
    historyFailure: null,
    grid: emptyGrid,
    gridStored: "",
    gridReadOnly: false,
    gridFailure: null,
    gridNotices: [],
    panel: "history",
    revealed: null,
    linkFailure: null,
  };
  return step(state, { kind: "readHistory" }, { kind: "readGrid" });
}

// The grid after `change`, stored when it differs from what is stored.
function changed(state: ChatScreenState, change: (grid: ThreadGrid) => ThreadGrid): Next {
  const grid = change(state.grid);
  if (grid === state.grid) return step(state);
  const next = { ...state, grid };
  const document = gridDocument(grid);
  const text = JSON.stringify(document);
  if (document === null || text === state.gridStored || state.gridReadOnly) return step(next);
  return step({ ...next, gridStored: text }, { kind: "storeGrid", grid: document });
}

function gridRead(state: ChatScreenState, outcome: Outcome<ReplyOf<"load_thread_grid">>): Next {
  if (!outcome.ok) return step(state);
  const next = { ...state, gridReadOnly: outcome.value.readOnly, gridNotices: outcome.value.recoveryNotices.map((notice) => notice.message) };
  const loaded = gridOfReply(outcome.value);
  if (loaded === null) return step(next);
  // A chat opened before the stored grid arrived stays in front.
  return step({ ...next, gridStored: JSON.stringify(gridDocument(loaded)), grid: state.grid.threadIds.length === 0 ? loaded : state.grid });
}

export function reduceChatScreen(state: ChatScreenState, event: ChatScreenEvent): Next {
  switch (event.kind) {
    case "historyRead": {
      const { outcome } = event;
      return step({ ...state, history: outcome.ok ? outcome.value : state.history, historyFailure: outcome.ok ? null : outcome.failure });
    }
    case "refresh":
      return step(state, { kind: "readHistory" });
    case "history":
      return step({ ...state, history: event.history });
    case "gridRead":
      return gridRead(state, event.outcome);
    case "grid":
      return changed(state, event.change);
    case "gridStored":
      return step({ ...state, gridFailure: event.outcome.ok ? null : event.outcome.failure });
    case "panel":
      return step({ ...state, panel: event.panel });
    case "hit": {
      const { threadId, query } = event;
      return changed({ ...state, revealed: { threadId, query } }, (grid) => openInGrid(grid, threadId));
    }
    case "created": {
      const { state: next, effects } = changed({ ...state, panel: "history" }, (grid) => openInGrid(grid, event.id));
      return step(next, ...effects, { kind: "readHistory" });
    }
    case "linkOpened":
      return step({ ...state, linkFailure: event.outcome.ok ? null : event.outcome.failure });
  }
}
