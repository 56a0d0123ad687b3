// An Agent's mail: what other Agents sent it, newest first and a page at a
// time, each marked delivered once a wake has handed it to the Agent; and
// the user's one switch that lets Agents message each other at all. The
// core answers every failure of these with one sentence that asks for a
// refresh, so each failure offers one.

import { useCallback, useEffect, useRef, useState } from "react";

import type { Failure } from "../bridge/failure";
import { FailureLine } from "../chat/FailureLine";
import type { AgentInboxMessage, AgentInboxPage, MessagingPreference } from "./agent_types";
import type { AgentsApi } from "./agents_api";

interface Props {
  api: AgentsApi;
  agentId: string;
}

export function AgentMail({ api, agentId }: Props) {
  return (
    <div className="vz-agents-mail">
      <MessagingSwitch api={api} />
      <Inbox api={api} agentId={agentId} />
    </div>
  );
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

function MessagingSwitch({ api }: { api: AgentsApi }) {
  const [preference, setPreference] = useState<MessagingPreference | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [busy, setBusy] = useState(false);

  const read = useCallback(async () => {
    const outcome = await api.messagingPreference();
    if (outcome.ok) setPreference(outcome.value);
    setFailure(outcome.ok ? null : outcome.failure);
  }, [api]);
  useEffect(() => {
    void read();
  }, [read]);

  // The change names the revision it replaces; a refused change leaves the
  // switch as stored.
  const change = async (enabled: boolean) => {
    if (preference === null) return;
    setBusy(true);
    const outcome = await api.setMessaging(enabled, preference.revision);
    setBusy(false);
    if (outcome.ok) setPreference(outcome.value);
    setFailure(outcome.ok ? null : outcome.failure);
  };

  return (
    <section className="vz-agents-mail-switch" aria-label="Agent messaging">
      <label>
        <input
          type="checkbox"
          aria-label="Agents may message each other"
          checked={preference?.enabled ?? false}
          disabled={preference === null || preference.readOnly || busy}
          onChange={(event) => void change(event.target.checked)}
        />{" "}
        Agents may message each other
      </label>
      <p className="vz-muted">This is one setting for every Agent. Switching it off also stops the replies that mail started.</p>
      {preference?.readOnly ? (
        <p className="vz-chat-notice" role="status">
          The stored setting could not be read, so messaging is off, and it cannot be changed here.
        </p>
      ) : null}
      {failure ? <MailFailure failure={failure} onRefresh={() => void read()} /> : null}
    </section>
  );
}

function Inbox({ api, agentId }: Props) {
  const [pages, setPages] = useState<AgentInboxPage[] | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [busy, setBusy] = useState(false);
  // Bumped by every reload from the newest page, so an older page still on
  // its way does not land on the new list.
  const generation = useRef(0);

  const load = useCallback(
    async (cursor: string | null) => {
      if (cursor === null) generation.current += 1;
      const mine = generation.current;
      setBusy(true);
      const outcome = await api.inbox(agentId, cursor);
      if (mine !== generation.current) return;
      setBusy(false);
      if (outcome.ok) setPages((before) => (cursor === null ? [outcome.value] : [...(before ?? []), outcome.value]));
      setFailure(outcome.ok ? null : outcome.failure);
    },
    [api, agentId],
  );
  useEffect(() => {
    void load(null);
    return () => {
      generation.current += 1;
    };
  }, [load]);

  // Mail that arrived between two page reads shifts nothing: pages are cut
  // by sequence, but a message is shown once whatever happens.
  const seen = new Set<string>();
  const messages: AgentInboxMessage[] = [];
  for (const message of (pages ?? []).flatMap((page) => page.messages)) {
    if (seen.has(message.id)) continue;
    seen.add(message.id);
    messages.push(message);
  }
  const older = pages?.at(-1)?.nextCursor ?? null;

  return (
    <section className="vz-agents-inbox" aria-label="Inbox">
      <header className="vz-agents-memory-head">
        <h2 className="vz-section-title">Inbox</h2>
        <button type="button" disabled={busy} onClick={() => void load(null)}>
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
        <button type="button" className="vz-agents-inbox-older" disabled={busy} onClick={() => void load(older)}>
          Show older mail
        </button>
      ) : null}
      {failure ? <MailFailure failure={failure} onRefresh={() => void load(null)} /> : null}
    </section>
  );
}
