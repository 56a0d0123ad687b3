// The history of general chats: pinned on top, then newest first, each with
// rename in place, pin, archive and delete (after a confirmation).

import { useState } from "react";

import type { Failure } from "../bridge/failure";
import type { ChatSummary } from "./chat_types";
import { providerLabels } from "./chat_types";
import { orderHistory } from "./history_order";

export interface HistoryActions {
  rename(id: string, title: string): Promise<Failure | null>;
  pin(id: string, pinned: boolean): Promise<Failure | null>;
  archive(id: string): Promise<Failure | null>;
  remove(id: string): Promise<Failure | null>;
}

interface Props {
  summaries: readonly ChatSummary[];
  selectedId: string | null;
  onOpen(id: string): void;
  onOpenBeside(id: string): void;
  actions: HistoryActions;
}

export function ChatHistoryList({ summaries, selectedId, onOpen, onOpenBeside, actions }: Props) {
  const ordered = orderHistory(summaries);
  if (ordered.length === 0) return <p className="vz-empty">No chats yet. Start one with New chat.</p>;
  return (
    <ul className="vz-chat-history" aria-label="Chats">
      {ordered.map((summary) => (
        <HistoryRow
          key={summary.id}
          summary={summary}
          selected={summary.id === selectedId}
          onOpen={() => onOpen(summary.id)}
          onOpenBeside={() => onOpenBeside(summary.id)}
          actions={actions}
        />
      ))}
    </ul>
  );
}

interface RowProps {
  summary: ChatSummary;
  selected: boolean;
  onOpen(): void;
  onOpenBeside(): void;
  actions: HistoryActions;
}

function HistoryRow({ summary, selected, onOpen, onOpenBeside, actions }: RowProps) {
  const [editing, setEditing] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [busy, setBusy] = useState(false);

  const run = async (action: () => Promise<Failure | null>, after?: () => void) => {
    setBusy(true);
    const result = await action();
    setBusy(false);
    setFailure(result);
    if (result === null) after?.();
  };

  return (
    <li className="vz-chat-history-row" data-chat-id={summary.id} aria-current={selected ? "true" : undefined}>
      {editing !== null ? (
        <form
          className="vz-chat-rename"
          onSubmit={(event) => {
            event.preventDefault();
            void run(() => actions.rename(summary.id, editing), () => setEditing(null));
          }}
        >
          <input
            aria-label="Chat title"
            value={editing}
            autoFocus
            onChange={(event) => setEditing(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Escape") {
                setEditing(null);
                setFailure(null);
              }
            }}
          />
          <button type="submit" disabled={busy}>
            Save
          </button>
        </form>
      ) : (
        <button type="button" className="vz-chat-history-open" onClick={onOpen}>
          {summary.pinned ? <span className="vz-chat-pin-mark" aria-label="Pinned">📌 </span> : null}
          <span className="vz-chat-history-title">{summary.title}</span>
          <span className="vz-chat-history-detail">
            {providerLabels[summary.provider] ?? summary.provider}
            {summary.status === "running" || summary.status === "waiting" ? " · running" : ""}
          </span>
        </button>
      )}
      <span className="vz-chat-history-actions">
        <button type="button" onClick={onOpenBeside} aria-label={`Open ${summary.title} beside`}>
          Beside
        </button>
        <button type="button" disabled={busy} onClick={() => setEditing(summary.title)} aria-label={`Rename ${summary.title}`}>
          Rename
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() => void run(() => actions.pin(summary.id, !summary.pinned))}
          aria-label={`${summary.pinned ? "Unpin" : "Pin"} ${summary.title}`}
        >
          {summary.pinned ? "Unpin" : "Pin"}
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() => void run(() => actions.archive(summary.id))}
          aria-label={`Archive ${summary.title}`}
        >
          Archive
        </button>
        <button type="button" disabled={busy} onClick={() => setConfirming(true)} aria-label={`Delete ${summary.title}`}>
          Delete
        </button>
      </span>
      {confirming ? (
        <span className="vz-chat-confirm" role="group" aria-label="Confirm delete">
          Delete “{summary.title}” for good?{" "}
          <button type="button" disabled={busy} onClick={() => void run(() => actions.remove(summary.id), () => setConfirming(false))}>
            Delete chat
          </button>
          <button type="button" onClick={() => setConfirming(false)}>
            Keep
          </button>
        </span>
      ) : null}
      {failure ? (
        <p className="vz-chat-failure" role="alert">
          {failure.message}
        </p>
      ) : null}
    </li>
  );
}
