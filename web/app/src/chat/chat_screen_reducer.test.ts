import type { ReplyOf } from "@vz/commands";
import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import { type ChatScreenEffect, type ChatScreenEvent, type ChatScreenState, reduceChatScreen, startChatScreen } from "./chat_screen_reducer";
import type { ChatHistory } from "./chat_types";
import { closeInGrid, openBeside, openInGrid } from "./thread_grid";

type GridReply = ReplyOf<"load_thread_grid">;

const history = (...ids: string[]) => ({ summaries: ids.map((id) => ({ id })) }) as unknown as ChatHistory;
const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const refused: Failure = { kind: "error", code: "storage", message: "Not stored." } as Failure;
const failed: Outcome<never> = { ok: false, failure: refused };
const stored = (threadIds: string[], focused: string, readOnly = false, notices: string[] = []): ChatScreenEvent => ({
  kind: "gridRead",
  outcome: ok({ grid: { schemaVersion: 1, threadIds, focusedThreadId: focused }, readOnly, recoveryNotices: notices.map((message) => ({ message })) } as unknown as GridReply),
});
const open = (id: string): ChatScreenEvent => ({ kind: "grid", change: (grid) => openInGrid(grid, id) });
const store = (threadIds: string[], focused: string): ChatScreenEffect => ({ kind: "storeGrid", grid: { schemaVersion: 1, threadIds, focusedThreadId: focused } });
const kStart: ChatScreenEffect[] = [{ kind: "readHistory" }, { kind: "readGrid" }];

interface Case {
  name: string;
  events: ChatScreenEvent[];
  state: Partial<ChatScreenState>;
  effects: ChatScreenEffect[];
}

const cases: Case[] = [
  {
    name: "the history and the stored grid are read first; a failed history read says why and keeps the last",
    events: [{ kind: "historyRead", outcome: ok(history("a")) }, { kind: "historyRead", outcome: failed }, stored(["a", "b"], "b")],
    state: { history: history("a"), historyFailure: refused, grid: { threadIds: ["a", "b"], focused: "b" } },
    effects: kStart,
  },
  {
    name: "the grid read back is not stored again; each change of it is, once",
    events: [stored(["a"], "a"), open("a"), { kind: "grid", change: (grid) => openBeside(grid, "b") }, open("b")],
    state: { grid: { threadIds: ["a", "b"], focused: "b" } },
    effects: [...kStart, store(["a", "b"], "b")],
  },
  {
    name: "a chat opened before the stored grid arrived stays in front",
    events: [open("x"), stored(["a", "b"], "a")],
    state: { grid: { threadIds: ["x"], focused: "x" } },
    effects: [...kStart, store(["x"], "x")],
  },
  {
    name: "a grid of a newer build is shown with its notices and never stored over",
    events: [stored(["a"], "a", true, ["From a newer build."]), { kind: "grid", change: (grid) => openBeside(grid, "b") }],
    state: { gridReadOnly: true, gridNotices: ["From a newer build."], grid: { threadIds: ["a", "b"], focused: "b" } },
    effects: kStart,
  },
  {
    name: "an empty grid is not stored, and a grid the core refused says why until one is stored",
    events: [open("a"), { kind: "gridStored", outcome: failed }, { kind: "grid", change: (grid) => closeInGrid(grid, "a") }],
    state: { gridFailure: refused, grid: { threadIds: [], focused: null } },
    effects: [...kStart, store(["a"], "a")],
  },
  {
    name: "a search hit opens its chat with the query that found it",
    events: [{ kind: "panel", panel: "search" }, { kind: "hit", threadId: "h", query: "needle" }],
    state: { panel: "search", revealed: { threadId: "h", query: "needle" }, grid: { threadIds: ["h"], focused: "h" } },
    effects: [...kStart, store(["h"], "h")],
  },
  {
    name: "a new chat opens in the history panel and the history is read again",
    events: [{ kind: "panel", panel: "archive" }, { kind: "created", id: "n" }],
    state: { panel: "history", grid: { threadIds: ["n"], focused: "n" } },
    effects: [...kStart, store(["n"], "n"), { kind: "readHistory" }],
  },
  {
    name: "a history an action answered replaces the shown one; a link that would not open says why",
    events: [{ kind: "history", history: history("b") }, { kind: "linkOpened", outcome: failed }],
    state: { history: history("b"), linkFailure: refused },
    effects: kStart,
  },
];

describe("the Chat screen's reducer", () => {
  it.each(cases)("$name", ({ events, state, effects }) => {
    const first = startChatScreen();
    const played = play(reduceChatScreen, first.state, events);
    expect(played.state).toMatchObject(state);
    expect([...first.effects, ...played.effects]).toEqual(effects);
  });
});
