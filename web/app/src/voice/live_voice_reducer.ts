// Live voice as a state machine: the socket's state (not connected, asking
// the service for a session and opening the socket with its ticket, open
// and perhaps closing, closed with the code its last event gave), the
// socket's events as they came (the latest 200), the sentence of the last
// command that failed, and what the user is typing to Tavren.
// Each text the socket took is a turn of the user's and each frame heard
// one of Tavren's; the call ends with the socket's closing event (or when
// the screen is left while it is open, which its runner sees to).

import type { Outcome } from "../bridge/failure";
import { type Step, step } from "../shared/screen_machine";
import type { Speaker } from "./live_call";

export const kKeptEvents = 200;

export type Connection =
  | { state: "idle" }
  | { state: "connecting" }
  | { state: "open"; socket: number; closing: boolean }
  | { state: "closed"; code: number | null };

export interface LiveVoiceState {
  connection: Connection;
  events: string[];
  message: string | null;
  text: string;
}

export type LiveVoiceEvent =
  | { kind: "connect" }
  | { kind: "sessionAnswered"; outcome: Outcome<{ value: string }> }
  | { kind: "opened"; outcome: Outcome<{ socket: number }> }
  // A payload on the socket's channel.
  | { kind: "frame"; payload: unknown }
  | { kind: "type"; text: string }
  | { kind: "send" }
  | { kind: "sent"; data: string; outcome: Outcome<unknown> }
  | { kind: "close" };

export type LiveVoiceEffect =
  | { kind: "askSession" }
  // Listens on a channel of its own and opens the socket on it with the
  // ticket; a socket that did not open is no longer listened to.
  | { kind: "open"; ticket: string }
  | { kind: "send"; socket: number; data: string }
  | { kind: "close"; socket: number }
  // A turn of the call.
  | { kind: "heard"; speaker: Speaker; text: string }
  // The socket closed: its channel is no longer listened to, and a call in
  // which anything was said is handed over.
  | { kind: "endCall" };

type LiveEvent = { kind: "message"; data: string } | { kind: "closed"; code: number | null } | { kind: "unreadable" };

export function liveEventOf(payload: unknown): LiveEvent {
  const event = (typeof payload === "object" && payload !== null ? payload : {}) as { kind?: unknown; data?: unknown; code?: unknown };
  if (event.kind === "message" && typeof event.data === "string") return { kind: "message", data: event.data };
  if (event.kind === "closed") return { kind: "closed", code: typeof event.code === "number" ? event.code : null };
  return { kind: "unreadable" };
}

export function startLiveVoice(): Step<LiveVoiceState, LiveVoiceEffect> {
  return step({ connection: { state: "idle" }, events: [], message: null, text: "" });
}

const failed = (state: LiveVoiceState, message: string) => step<LiveVoiceState, LiveVoiceEffect>({ ...state, message, connection: { state: "idle" } });

function frame(state: LiveVoiceState, payload: unknown): Step<LiveVoiceState, LiveVoiceEffect> {
  const event = liveEventOf(payload);
  if (event.kind === "closed") return step({ ...state, connection: { state: "closed", code: event.code } }, { kind: "endCall" });
  const line = event.kind === "message" ? event.data : "An event that could not be read.";
  const next = { ...state, events: [...state.events, line].slice(-kKeptEvents) };
  return event.kind === "message" ? step(next, { kind: "heard", speaker: "tavren", text: event.data }) : step(next);
}

export function reduceLiveVoice(state: LiveVoiceState, event: LiveVoiceEvent): Step<LiveVoiceState, LiveVoiceEffect> {
  const { connection } = state;
  switch (event.kind) {
    case "connect":
      if (connection.state === "connecting" || connection.state === "open") return step(state);
      return step({ ...state, message: null, events: [], connection: { state: "connecting" } }, { kind: "askSession" });
    case "sessionAnswered":
      return event.outcome.ok ? step(state, { kind: "open", ticket: event.outcome.value.value }) : failed(state, event.outcome.failure.message);
    case "opened": {
      const { outcome } = event;
      if (!outcome.ok) return failed(state, outcome.failure.message);
      // A socket that closed before its connect answered stays closed.
      if (connection.state !== "connecting") return step(state);
      return step({ ...state, connection: { state: "open", socket: outcome.value.socket, closing: false } });
    }
    case "frame":
      return frame(state, event.payload);
    case "type":
      return step({ ...state, text: event.text });
    case "send":
      if (connection.state !== "open" || state.text.length === 0) return step(state);
      return step(state, { kind: "send", socket: connection.socket, data: state.text });
    case "sent":
      if (!event.outcome.ok) return step({ ...state, message: event.outcome.failure.message });
      return step({ ...state, message: null, text: "" }, { kind: "heard", speaker: "builder", text: event.data });
    case "close":
      if (connection.state !== "open" || connection.closing) return step(state);
      return step({ ...state, connection: { ...connection, closing: true } }, { kind: "close", socket: connection.socket });
  }
}
