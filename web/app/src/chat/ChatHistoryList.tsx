// The history of general chats: pinned on top, then newest first. Each row
// opens its chat; its other actions (beside, rename in place, pin, archive,
// delete after a confirmation) are in the row's menu.

import { useState } from "react";

import { Archive, Columns2, Pencil, Pin, PinOff, Trash2 } from "lucide-react";

import type { Failure } from "../bridge/failure";
import { ActionMenu, type MenuAction, menuKeys } from "./ActionMenu";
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
  // The title the window shows for a listed chat (chat_titles.ts).
  titleOf(summary: ChatSummary): string;
  // Whether a turn of the chat is under way (the listing shows stored chats
  // as idle).
  runningIds: ReadonlySet<string>;
  onOpen(id: string): void;
  onOpenBeside(id: string): void;
  actions: HistoryActions;
}

export function ChatHistoryList({ summaries, selectedId, titleOf, runningIds, onOpen, onOpenBeside, actions }: Props) {
  const ordered = orderHistory(summaries);
  if (ordered.length === 0) return <p className="vz-empty">No chats yet. Start one with New chat.</p>;
  return (
    <ul className="vz-chat-history" aria-label="Chats">
      {ordered.map((summary) => (
        <HistoryRow
          key={summary.id}
          summary={summary}
          title={titleOf(summary)}
          running={runningIds.has(summary.id) || summary.status === "running" || summary.status === "waiting"}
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
  title: string;
  running: boolean;
  selected: boolean;
  onOpen(): void;
  onOpenBeside(): void;
  actions: HistoryActions;
}

function HistoryRow({ summary, title, running, selected, onOpen, onOpenBeside, actions }: RowProps) {
  const [editing, setEditing] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const { failure, setFailure, busy, run } = useRowAction();

  return (
    <li
      className="vz-chat-history-row"
      data-chat-id={summary.id}
      data-pinned={summary.pinned ? "" : undefined}
      aria-current={selected ? "true" : undefined}
      {...menuKeys(() => setMenuOpen(true))}
    >
      {editing !== null ? (
        <RenameRow
          editing={editing}
          busy={busy}
          onEditing={setEditing}
          onSave={() => void run(() => actions.rename(summary.id, editing), () => setEditing(null))}
          onLeave={() => {
            setEditing(null);
            setFailure(null);
          }}
        />
      ) : (
        <OpenButton summary={summary} title={title} running={running} onOpen={onOpen} />
      )}
      {editing === null ? (
        <ActionMenu
          className="vz-chat-history-menu"
          label={`Actions for ${title}`}
          open={menuOpen}
          onOpenChange={setMenuOpen}
          actions={rowActions({ summary, title, busy, actions, run, onOpenBeside, onRename: setEditing, onDelete: () => setConfirming(true) })}
        />
      ) : null}
      {confirming ? (
        <ConfirmDelete
          title={title}
          busy={busy}
          onDelete={() => void run(() => actions.remove(summary.id), () => setConfirming(false))}
          onKeep={() => setConfirming(false)}
        />
      ) : null}
      {failure ? (
        <p className="vz-chat-failure" role="alert">
          {failure.message}
        </p>
      ) : null}
    </li>
  );
}

// Runs one of the row's actions at a time; its failure shows on the row.
function useRowAction() {
  const [failure, setFailure] = useState<Failure | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async (action: () => Promise<Failure | null>, after?: () => void) => {
    setBusy(true);
    const result = await action();
    setBusy(false);
    setFailure(result);
    if (result === null) after?.();
  };
  return { failure, setFailure, busy, run };
}

interface ActionsOf {
  summary: ChatSummary;
  title: string;
  busy: boolean;
  actions: HistoryActions;
  run(action: () => Promise<Failure | null>): Promise<void>;
  onOpenBeside(): void;
  onRename(title: string): void;
  onDelete(): void;
}

// A row's menu: open beside, rename, pin or unpin, archive and delete.
function rowActions({ summary, title, busy, actions, run, onOpenBeside, onRename, onDelete }: ActionsOf): MenuAction[] {
  return [
    { label: "Open beside", icon: Columns2, onSelect: onOpenBeside },
    { label: "Rename", icon: Pencil, disabled: busy, onSelect: () => onRename(title) },
    summary.pinned
      ? { label: "Unpin", icon: PinOff, disabled: busy, onSelect: () => void run(() => actions.pin(summary.id, false)) }
      : { label: "Pin", icon: Pin, disabled: busy, onSelect: () => void run(() => actions.pin(summary.id, true)) },
    { label: "Archive", icon: Archive, disabled: busy, onSelect: () => void run(() => actions.archive(summary.id)) },
    { label: "Delete", icon: Trash2, danger: true, disabled: busy, onSelect: onDelete },
  ];
}

interface RenameProps {
  editing: string;
  busy: boolean;
  onEditing(title: string): void;
  onSave(): void;
  onLeave(): void;
}

function RenameRow({ editing, busy, onEditing, onSave, onLeave }: RenameProps) {
  return (
    <form
      className="vz-chat-rename"
      onSubmit={(event) => {
        event.preventDefault();
        onSave();
      }}
    >
      <input
        aria-label="Chat title"
        value={editing}
        autoFocus
        onChange={(event) => onEditing(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Escape") onLeave();
        }}
      />
      <button type="submit" disabled={busy}>
        Save
      </button>
    </form>
  );
}

function ConfirmDelete({ title, busy, onDelete, onKeep }: { title: string; busy: boolean; onDelete(): void; onKeep(): void }) {
  return (
    <span className="vz-chat-confirm" role="group" aria-label="Confirm delete">
      Delete “{title}” for good?{" "}
      <button type="button" className="vz-danger" disabled={busy} onClick={onDelete}>
        Delete chat
      </button>
      <button type="button" onClick={onKeep}>
        Keep
      </button>
    </span>
  );
}

function OpenButton({ summary, title, running, onOpen }: { summary: ChatSummary; title: string; running: boolean; onOpen(): void }) {
  return (
    <button type="button" className="vz-chat-history-open" onClick={onOpen}>
      <span className="vz-chat-history-title">{title}</span>
      <span className="vz-chat-history-detail">
        {summary.pinned ? <Pin className="vz-chat-pin-mark" aria-label="Pinned" role="img" /> : null}
        {providerLabels[summary.provider] ?? summary.provider}
        {running ? " · running" : ""}
      </span>
    </button>
  );
}
