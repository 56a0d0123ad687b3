import { describe, expect, it } from "vitest";

import { play } from "../../test/reducer_table";

import type { Failure, Outcome } from "../bridge/failure";
import { type LiveVoiceEffect, type LiveVoiceEvent, type LiveVoiceState, kKeptEvents, reduceLiveVoice, startLiveVoice } from "./live_voice_reducer";

const ok = <T,>(value: T): Outcome<T> => ({ ok: true, value });
const failed = (message: string): Outcome<never> => ({ ok: false, failure: { kind: "error", code: "x", message } as Failure });
const kTicket = "a".repeat(43);

const opened: LiveVoiceEvent[] = [
  { kind: "connect" },
  { kind: "sessionAnswered", outcome: ok({ value: kTicket }) },
  { kind: "opened", outcome: ok({ socket: 7 }) },
];
const kOpening: LiveVoiceEffect[] = [{ kind: "askSession" }, { kind: "open", ticket: kTicket }];
const said = (text: string): LiveVoiceEvent[] => [{ kind: "type", text }, { kind: "send" }, { kind: "sent", data: text, outcome: ok(null) }];

interface Case {
  name: string;
  events: LiveVoiceEvent[];
  state: Partial<LiveVoiceState>;
  effects: LiveVoiceEffect[];
}

const cases: Case[] = [
  {
    name: "connects with the session's ticket, once however often Connect is clicked",
    events: [{ kind: "connect" }, { kind: "connect" }, opened[1]!, opened[2]!, { kind: "connect" }],
    state: { connection: { state: "open", socket: 7, closing: false }, message: null },
    effects: kOpening,
  },
  {
    name: "a session or a connect refused shows its sentence and is not connected",
    events: [{ kind: "connect" }, { kind: "sessionAnswered", outcome: failed("Sign in to talk to Tavren.") }, { kind: "connect" }, opened[1]!, { kind: "opened", outcome: failed("Too many voice sessions. Try again in a minute.") }],
    state: { connection: { state: "idle" }, message: "Too many voice sessions. Try again in a minute." },
    effects: [{ kind: "askSession" }, ...kOpening],
  },
  {
    name: "a frame heard is listed and is a turn of Tavren's; one that cannot be read is listed only",
    events: [...opened, { kind: "frame", payload: { kind: "message", data: "Noted, tea it is." } }, { kind: "frame", payload: { kind: "binary" } }],
    state: { events: ["Noted, tea it is.", "An event that could not be read."] },
    effects: [...kOpening, { kind: "heard", speaker: "tavren", text: "Noted, tea it is." }],
  },
  {
    name: "a text the socket took is a turn of the user's and leaves the field; one it refused stays and says why",
    events: [...opened, ...said("hi"), { kind: "type", text: "again" }, { kind: "send" }, { kind: "sent", data: "again", outcome: failed("The socket is closed.") }],
    state: { text: "again", message: "The socket is closed." },
    effects: [
      ...kOpening,
      { kind: "send", socket: 7, data: "hi" },
      { kind: "heard", speaker: "builder", text: "hi" },
      { kind: "send", socket: 7, data: "again" },
    ],
  },
  {
    name: "nothing is sent while not connected, nor an empty text",
    events: [{ kind: "type", text: "hi" }, { kind: "send" }, ...opened, { kind: "type", text: "" }, { kind: "send" }],
    state: { text: "" },
    effects: kOpening,
  },
  {
    name: "Close closes the socket once; its closing event ends the call",
    events: [...opened, { kind: "close" }, { kind: "close" }, { kind: "frame", payload: { kind: "closed", code: 1000 } }],
    state: { connection: { state: "closed", code: 1000 } },
    effects: [...kOpening, { kind: "close", socket: 7 }, { kind: "endCall" }],
  },
  {
    name: "a socket the service closed before its connect answered stays closed",
    events: [...opened.slice(0, 2), { kind: "frame", payload: { kind: "closed" } }, opened[2]!],
    state: { connection: { state: "closed", code: null } },
    effects: [...kOpening, { kind: "endCall" }],
  },
  {
    name: "connecting again starts with no events and no sentence",
    events: [...opened, { kind: "frame", payload: { kind: "message", data: "hello" } }, { kind: "frame", payload: { kind: "closed", code: 1006 } }, { kind: "connect" }],
    state: { connection: { state: "connecting" }, events: [], message: null },
    effects: [...kOpening, { kind: "heard", speaker: "tavren", text: "hello" }, { kind: "endCall" }, { kind: "askSession" }],
  },
];

describe("the live voice reducer", () => {
  it.each(cases)("$name", ({ events, state, effects }) => {
    const played = play(reduceLiveVoice, startLiveVoice().state, events);
    expect(played.state).toMatchObject(state);
    expect(played.effects).toEqual(effects);
  });

  it(`lists the latest ${kKeptEvents} events`, () => {
    const frames: LiveVoiceEvent[] = Array.from({ length: kKeptEvents + 5 }, (_, n) => ({ kind: "frame", payload: { kind: "message", data: `${n}` } }));
    const { state } = play(reduceLiveVoice, startLiveVoice().state, [...opened, ...frames]);
    expect(state.events).toHaveLength(kKeptEvents);
    expect(state.events[0]).toBe("5");
  });
});
