import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import { type AgentChatsEffect, type AgentChatsEvent, type AgentChatsState, reduceAgentChats, startAgentChats, tabsOf } from "./agent_chats_reducer";
import type { AgentChatHistory } from "./agent_types";

// Chats by id; a number gives the tab's place, else they follow by age.
const history = (...chats: (string | [string, number])[]) =>
  ({
    summaries: chats.map((chat, age) => {
      const [id, tabOrder] = typeof chat === "string" ? [chat, null] : chat;
      return { id, tabOrder, createdAtUnixMs: age, title: id };
    }),
  }) as unknown as AgentChatHistory;
const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const refused: Failure = { kind: "error", code: "storage", message: "The chats could not be read." } as Failure;
const failed: Outcome<never> = { ok: false, failure: refused };

interface Case {
  name: string;
  // The read already in when the section showed, and the chat last open.
  start?: [Outcome<AgentChatHistory> | null, string | null];
  events: AgentChatsEvent[];
  state: Partial<AgentChatsState>;
  shownId?: string | null;
  effects: AgentChatsEffect[];
}

const cases: Case[] = [
  {
    name: "with nothing read yet the history is read; its tabs follow their places, then age",
    events: [{ kind: "read", outcome: ok(history("a", ["b", 0], "c")) }],
    state: { order: ["b", "a", "c"], failure: null },
    shownId: "b",
    effects: [{ kind: "readHistory" }],
  },
  {
    name: "a read already in shows at once, with the chat last open, and reads nothing",
    start: [ok(history("a", "b")), "b"],
    events: [],
    state: { order: ["a", "b"], openId: "b" },
    shownId: "b",
    effects: [],
  },
  {
    name: "a failed read says why and keeps the tabs; the chat last open falls back to the first tab once gone",
    start: [ok(history("a", "b")), "gone"],
    events: [{ kind: "read", outcome: failed }],
    state: { order: ["a", "b"], failure: refused },
    shownId: "a",
    effects: [],
  },
  {
    name: "a tab moved shows in its place at once, is saved and read again; a refusal says why",
    start: [ok(history("a", "b", "c")), null],
    events: [{ kind: "move", id: "c", index: 0 }, { kind: "reordered", outcome: failed }],
    state: { order: ["c", "a", "b"], failure: refused },
    effects: [{ kind: "reorder", ids: ["c", "a", "b"] }, { kind: "readHistory" }],
  },
  {
    name: "a new chat opens in the chats panel, is remembered and the history read again",
    start: [ok(history("a")), null],
    events: [{ kind: "panel", panel: "search" }, { kind: "newChat" }, { kind: "created", outcome: ok({ id: "n" }) }],
    state: { panel: "chats", openId: "n", failure: null },
    effects: [{ kind: "create" }, { kind: "remember", id: "n" }, { kind: "readHistory" }],
  },
  {
    name: "a new chat refused keeps the chat open and says why",
    start: [ok(history("a")), "a"],
    events: [{ kind: "newChat" }, { kind: "created", outcome: failed }],
    state: { openId: "a", failure: refused },
    effects: [{ kind: "create" }],
  },
  {
    name: "a side panel opens, closes with a second press, and a chat restored from the archive opens",
    start: [ok(history("a")), null],
    events: [{ kind: "panel", panel: "archive" }, { kind: "panel", panel: "archive" }, { kind: "panel", panel: "archive" }, { kind: "restored", id: "r" }],
    state: { panel: "chats", openId: "r" },
    effects: [{ kind: "remember", id: "r" }, { kind: "readHistory" }],
  },
  {
    name: "choosing a tab drops a pending delete's confirmation",
    start: [ok(history("a", "b")), "a"],
    events: [{ kind: "confirming", on: true }, { kind: "open", id: "b" }],
    state: { confirmingDelete: false, openId: "b" },
    effects: [{ kind: "remember", id: "b" }],
  },
  {
    name: "a removed chat is let go and forgotten, and the next tab shows",
    start: [ok(history("a", "b")), "a"],
    events: [{ kind: "remove", id: "a", remove: false }, { kind: "removalSettled" }, { kind: "removed", id: "a", history: history("b") }],
    state: { removing: null, openId: null, order: ["b"] },
    shownId: "b",
    effects: [{ kind: "forget", id: "a" }, { kind: "remember", id: null }],
  },
  {
    name: "a link that would not open says why",
    events: [{ kind: "linkOpened", outcome: failed }],
    state: { linkFailure: refused },
    effects: [{ kind: "readHistory" }],
  },
  {
    name: "a link that opens clears the last link failure",
    events: [{ kind: "linkOpened", outcome: failed }, { kind: "linkOpened", outcome: ok(null) }],
    state: { linkFailure: null },
    effects: [{ kind: "readHistory" }],
  },
];

describe("an Agent's chats reducer", () => {
  it.each(cases)("$name", ({ start = [null, null], events, state, shownId, effects }) => {
    const first = startAgentChats(...start);
    const played = play(reduceAgentChats, first.state, events);
    expect(played.state).toMatchObject(state);
    expect([...first.effects, ...played.effects]).toEqual(effects);
    if (shownId !== undefined) expect(tabsOf(played.state).shownId).toBe(shownId);
  });
});
