// An Agent's mail: what other Agents sent it, newest first and a page at a
// time, each marked delivered once a wake has handed it to the Agent; and
// the user's one switch that lets Agents message each other at all. The
// core answers every failure of these with one sentence that asks for a
// refresh, so each failure offers one.

import { useCallback } from "react";

import type { Failure } from "../bridge/failure";
import { FailureLine } from "../chat/FailureLine";
import { type Dispatch, type Runner, useMachine } from "../shared/screen_machine";
import { type MailEffect, type MailEvent, type MailState, inboxMessages, reduceMail, startMail } from "./agent_mail_reducer";
import type { AgentsApi } from "./agents_api";

interface Props {
  api: AgentsApi;
  agentId: string;
}

function mailRunner(api: AgentsApi): Runner<MailEffect, MailEvent> {
  return {
    run(effect, dispatch) {
      switch (effect.kind) {
        case "readSwitch":
          void api.messagingPreference().then((outcome) => dispatch({ kind: "switchRead", outcome }));
          return;
        case "setMessaging":
          void api.setMessaging(effect.enabled, effect.revision).then((outcome) => dispatch({ kind: "switched", outcome }));
          return;
        case "readInbox": {
          const { cursor, generation } = effect;
          void api.inbox(effect.agentId, cursor).then((outcome) => dispatch({ kind: "inboxRead", generation, cursor, outcome }));
        }
      }
    },
  };
}

export function AgentMail({ api, agentId }: Props) {
  const [state, dispatch] = useMachine(reduceMail, () => startMail(agentId), () => mailRunner(api));
  return (
    <div className="vz-agents-mail">
      <MessagingSwitch state={state} dispatch={dispatch} />
      <Inbox state={state} dispatch={dispatch} />
    </div>
  );
}

interface PartProps {
  state: MailState;
  dispatch: Dispatch<MailEvent>;
}

// A failure with the refresh its sentence asks for; nothing to refresh
// where the build does not have mail.
function MailFailure({ failure, onRefresh }: { failure: Failure; onRefresh(): void }) {
  return (
    <div className="vz-agents-mail-failure">
      <FailureLine failure={failure} />
      {failure.kind === "error" ? (
        <button type="button" onClick={onRefresh}>
          Refresh
        </button>
      ) : null}
    </div>
  );
}

function MessagingSwitch({ state, dispatch }: PartProps) {
  const { preference, switchFailure: failure, switching: busy } = state;
  const change = (enabled: boolean) => dispatch({ kind: "switch", enabled });
  const read = useCallback(() => dispatch({ kind: "readSwitch" }), [dispatch]);

  return (
    <section className="vz-agents-mail-switch" aria-label="Agent messaging">
      <label>
        <input
          type="checkbox"
          aria-label="Agents may message each other"
          checked={preference?.enabled ?? false}
          disabled={preference === null || preference.readOnly || busy}
          onChange={(event) => change(event.target.checked)}
        />{" "}
        Agents may message each other
      </label>
      <p className="vz-muted">This is one setting for every Agent. Switching it off also stops the replies that mail started.</p>
      {preference?.readOnly ? (
        <p className="vz-chat-notice" role="status">
          The stored setting could not be read, so messaging is off, and it cannot be changed here.
        </p>
      ) : null}
      {failure ? <MailFailure failure={failure} onRefresh={read} /> : null}
    </section>
  );
}

function Inbox({ state, dispatch }: PartProps) {
  const { pages, inboxFailure: failure, reading: busy } = state;
  const load = (cursor: string | null) => dispatch({ kind: "readInbox", cursor });
  const messages = inboxMessages(pages);
  const older = pages?.at(-1)?.nextCursor ?? null;

  return (
    <section className="vz-agents-inbox" aria-label="Inbox">
      <header className="vz-agents-memory-head">
        <h2 className="vz-section-title">Inbox</h2>
        <button type="button" disabled={busy} onClick={() => load(null)}>
          Refresh
        </button>
      </header>
      {pages === null && failure === null ? <p className="vz-loading">Loading its mail…</p> : null}
      {pages !== null && messages.length === 0 ? <p className="vz-muted">No mail yet.</p> : null}
      {messages.length > 0 ? (
        <ol className="vz-agents-inbox-list" aria-label="Messages">
          {messages.map((message) => (
            <li key={message.id} data-message-id={message.id} data-delivered={message.delivered ? "" : undefined}>
              <div className="vz-agents-inbox-head">
                <span className="vz-agents-inbox-sender">{message.senderName}</span>
                <span className="vz-agents-inbox-state">{message.delivered ? "Delivered" : "Waiting for the Agent"}</span>
              </div>
              <p className="vz-agents-inbox-body">{message.body}</p>
            </li>
          ))}
        </ol>
      ) : null}
      {older !== null ? (
        <button type="button" className="vz-agents-inbox-older" disabled={busy} onClick={() => load(older)}>
          Show older mail
        </button>
      ) : null}
      {failure ? <MailFailure failure={failure} onRefresh={() => load(null)} /> : null}
    </section>
  );
}
