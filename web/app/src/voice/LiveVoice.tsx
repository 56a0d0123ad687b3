// Live voice with Tavren: Connect asks the service for a live session and
// opens a socket with its ticket; the socket's frames arrive on a channel of
// this page and are listed as they come; Send queues one text frame; Close
// ends the socket, whose last event says with which code. The commands'
// sentences are shown as they are. Each text sent is a turn of the user's,
// each frame heard one of Tavren's; when the call ends (its socket closed,
// or the screen left while it was open) a call in which anything was said
// is handed to `onCallEnded`, once.

import { useRef } from "react";

import { newId } from "../shared/ids";
import { type Dispatch, type Runner, useMachine } from "../shared/screen_machine";
import { type FinishedCall, LiveCall } from "./live_call";
import { type Connection, type LiveVoiceEffect, type LiveVoiceEvent, reduceLiveVoice, startLiveVoice } from "./live_voice_reducer";
import type { LiveVoiceApi } from "./voice_api";
import "./voice.css";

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

// Calls the live voice commands and keeps what the open socket holds: its
// channel's listener, the socket and its call, which is handed on once when
// it ends. Leaving the screen ends the conversation: its closing event is no
// longer heard, so the call ends there; a socket that opens after that is
// closed at once.
function liveRunner(api: LiveVoiceApi, ended: () => ((call: FinishedCall) => void) | undefined): Runner<LiveVoiceEffect, LiveVoiceEvent> {
  let unlisten: (() => Promise<void>) | null = null;
  let socket: number | null = null;
  let call: LiveCall | null = null;
  let stopped = false;
  const endCall = () => {
    void unlisten?.();
    unlisten = null;
    socket = null;
    const finished = call?.finished() ?? null;
    call = null;
    if (finished !== null) ended()?.(finished);
  };
  const open = async (ticket: string, dispatch: Dispatch<LiveVoiceEvent>) => {
    const channel = `voice-live/${newId()}`;
    const listening = await api.listen(channel, (payload) => dispatch({ kind: "frame", payload }));
    unlisten = listening;
    const opened = await api.connect(ticket, channel);
    if (!opened.ok || stopped) {
      void listening();
      if (unlisten === listening) unlisten = null;
      if (opened.ok) void api.close(opened.value.socket);
    } else {
      socket = opened.value.socket;
      call = new LiveCall();
    }
    dispatch({ kind: "opened", outcome: opened });
  };
  return {
    run(effect, dispatch) {
      switch (effect.kind) {
        case "askSession":
          void api.session().then((outcome) => dispatch({ kind: "sessionAnswered", outcome }));
          return;
        case "open":
          void open(effect.ticket, dispatch);
          return;
        case "send": {
          const { data } = effect;
          void api.send(effect.socket, data).then((outcome) => dispatch({ kind: "sent", data, outcome }));
          return;
        }
        case "close":
          void api.close(effect.socket);
          return;
        case "heard":
          call?.heard(effect.speaker, effect.text);
          return;
        case "endCall":
          endCall();
      }
    },
    stop() {
      stopped = true;
      if (socket !== null) void api.close(socket);
      endCall();
    },
  };
}

export function LiveVoice({ api, onCallEnded }: { api: LiveVoiceApi; onCallEnded?: (call: FinishedCall) => void }) {
  const ended = useRef(onCallEnded);
  ended.current = onCallEnded;
  const [state, dispatch] = useMachine(reduceLiveVoice, startLiveVoice, () => liveRunner(api, () => ended.current));
  const { connection, events, message, text } = state;
  const open = connection.state === "open" && !connection.closing;
  return (
    <section className="vz-live-voice" aria-label="Live voice">
      <h3 className="vz-section-title">Talk to Tavren</h3>
      <p className="vz-row">
        <span role="status">{stateLine(connection)}</span>
        {connection.state === "open" ? (
          <button type="button" className="vz-button" disabled={connection.closing} onClick={() => dispatch({ kind: "close" })}>
            Close
          </button>
        ) : (
          <button type="button" className="vz-button" disabled={connection.state === "connecting"} onClick={() => dispatch({ kind: "connect" })}>
            Connect
          </button>
        )}
      </p>
      <form
        className="vz-row"
        onSubmit={(event) => {
          event.preventDefault();
          dispatch({ kind: "send" });
        }}
      >
        <input className="vz-input" aria-label="Say to Tavren" value={text} disabled={!open} onChange={(e) => dispatch({ kind: "type", text: e.target.value })} />
        <button type="submit" className="vz-button" disabled={!open || text.length === 0}>
          Send
        </button>
      </form>
      {events.length > 0 ? (
        <ol className="vz-voice-events" aria-label="Live voice events">
          {events.map((line, index) => (
            <li key={index}>{line}</li>
          ))}
        </ol>
      ) : null}
      {message !== null ? (
        <p className="vz-error" role="alert">
          {message}
        </p>
      ) : null}
    </section>
  );
}
