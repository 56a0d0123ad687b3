// Live voice with Tavren: Connect asks the service for a live session and
// opens a socket with its ticket; the socket's frames arrive on a channel of
// this page and are listed as they come; Send queues one text frame; Close
// ends the socket, whose last event says with which code. The commands'
// sentences are shown as they are. Each text sent is a turn of the user's,
// each frame heard one of Tavren's; when the call ends (its socket closed,
// or the screen left while it was open) a call in which anything was said
// is handed to `onCallEnded`, once.

import { useEffect, useRef, useState } from "react";

import { newId } from "../shared/ids";
import { type FinishedCall, LiveCall } from "./live_call";
import type { LiveVoiceApi } from "./voice_api";
import "./voice.css";

const kKeptEvents = 200;

type Connection =
  | { state: "idle" }
  | { state: "connecting" }
  | { state: "open"; socket: number; closing: boolean }
  | { state: "closed"; code: number | null };

type LiveEvent = { kind: "message"; data: string } | { kind: "closed"; code: number | null } | { kind: "unreadable" };

export function liveEventOf(payload: unknown): LiveEvent {
  const event = (typeof payload === "object" && payload !== null ? payload : {}) as { kind?: unknown; data?: unknown; code?: unknown };
  if (event.kind === "message" && typeof event.data === "string") return { kind: "message", data: event.data };
  if (event.kind === "closed") return { kind: "closed", code: typeof event.code === "number" ? event.code : null };
  return { kind: "unreadable" };
}

function stateLine(connection: Connection): string {
  switch (connection.state) {
    case "idle":
      return "Not connected.";
    case "connecting":
      return "Connecting…";
    case "open":
      return connection.closing ? "Closing…" : "Connected.";
    case "closed":
      return connection.code === null ? "Closed." : `Closed (code ${connection.code}).`;
  }
}

// The call of the open socket, handed on once when it ends.
function useCallRecord(onCallEnded: ((call: FinishedCall) => void) | undefined) {
  const call = useRef<LiveCall | null>(null);
  const ended = useRef(onCallEnded);
  ended.current = onCallEnded;
  return {
    begin: () => {
      call.current = new LiveCall();
    },
    heard: (...turn: Parameters<LiveCall["heard"]>) => call.current?.heard(...turn),
    end: () => {
      const finished = call.current?.finished() ?? null;
      call.current = null;
      if (finished !== null) ended.current?.(finished);
    },
  };
}

function useLiveSocket(api: LiveVoiceApi, onCallEnded?: (call: FinishedCall) => void) {
  const [connection, setConnection] = useState<Connection>({ state: "idle" });
  const [events, setEvents] = useState<string[]>([]);
  const [message, setMessage] = useState<string | null>(null);
  const unlisten = useRef<(() => Promise<void>) | null>(null);
  const socket = useRef<number | null>(null);
  const record = useCallRecord(onCallEnded);

  const heard = (payload: unknown) => {
    const event = liveEventOf(payload);
    if (event.kind === "closed") {
      socket.current = null;
      void unlisten.current?.();
      unlisten.current = null;
      record.end();
      return setConnection({ state: "closed", code: event.code });
    }
    if (event.kind === "message") record.heard("tavren", event.data);
    const line = event.kind === "message" ? event.data : "An event that could not be read.";
    setEvents((now) => [...now, line].slice(-kKeptEvents));
  };
  const connect = async () => {
    setMessage(null);
    setEvents([]);
    setConnection({ state: "connecting" });
    const session = await api.session();
    if (!session.ok) return failed(session.failure.message);
    const channel = `voice-live/${newId()}`;
    unlisten.current = await api.listen(channel, heard);
    const opened = await api.connect(session.value.value, channel);
    if (!opened.ok) {
      void unlisten.current();
      unlisten.current = null;
      return failed(opened.failure.message);
    }
    socket.current = opened.value.socket;
    record.begin();
    setConnection((now) => (now.state === "connecting" ? { state: "open", socket: opened.value.socket, closing: false } : now));
  };
  const failed = (sentence: string) => {
    setMessage(sentence);
    setConnection({ state: "idle" });
  };
  const send = async (data: string) => {
    if (socket.current === null) return false;
    const sent = await api.send(socket.current, data);
    setMessage(sent.ok ? null : sent.failure.message);
    if (sent.ok) record.heard("builder", data);
    return sent.ok;
  };
  const close = () => {
    if (socket.current === null) return;
    setConnection((now) => (now.state === "open" ? { ...now, closing: true } : now));
    void api.close(socket.current);
  };
  // Leaving the screen ends the conversation; its closing event is no
  // longer heard, so the call ends here.
  useEffect(
    () => () => {
      if (socket.current !== null) void api.close(socket.current);
      void unlisten.current?.();
      record.end();
    },
    // The record is refs only: the same call whatever the render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [api],
  );
  return { connection, events, message, connect, send, close };
}

export function LiveVoice({ api, onCallEnded }: { api: LiveVoiceApi; onCallEnded?: (call: FinishedCall) => void }) {
  const live = useLiveSocket(api, onCallEnded);
  const [text, setText] = useState("");
  const { connection } = live;
  const open = connection.state === "open" && !connection.closing;
  return (
    <section className="vz-live-voice" aria-label="Live voice">
      <h3 className="vz-section-title">Talk to Tavren</h3>
      <p className="vz-row">
        <span role="status">{stateLine(connection)}</span>
        {connection.state === "open" ? (
          <button type="button" className="vz-button" disabled={connection.closing} onClick={live.close}>
            Close
          </button>
        ) : (
          <button type="button" className="vz-button" disabled={connection.state === "connecting"} onClick={() => void live.connect()}>
            Connect
          </button>
        )}
      </p>
      <form
        className="vz-row"
        onSubmit={(event) => {
          event.preventDefault();
          void live.send(text).then((sent) => sent && setText(""));
        }}
      >
        <input className="vz-input" aria-label="Say to Tavren" value={text} disabled={!open} onChange={(e) => setText(e.target.value)} />
        <button type="submit" className="vz-button" disabled={!open || text.length === 0}>
          Send
        </button>
      </form>
      {live.events.length > 0 ? (
        <ol className="vz-voice-events" aria-label="Live voice events">
          {live.events.map((line, index) => (
            <li key={index}>{line}</li>
          ))}
        </ol>
      ) : null}
      {live.message !== null ? (
        <p className="vz-error" role="alert">
          {live.message}
        </p>
      ) : null}
    </section>
  );
}
