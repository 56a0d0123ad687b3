// The bell in the window's chrome: the number of unread records, and the
// inbox it opens, grouped as needing input, unread and read, newest first.
// Clicking a record opens what it is about and marks it read.

import { useMemo, useState } from "react";

import { type ChatTitles, useChatTitles } from "./chat_titles";
import { type NotificationInbox, useInbox } from "./inbox";
import { type NotificationRecord, inboxGroups, recordTitle, targetLabel } from "./snapshot";

import "./notifications.css";

export const kReadOnlyArchive = "Notifications were written by a newer Velmora build and are read-only here.";

interface Props {
  inbox: NotificationInbox;
  // Goes to the record's Agent, chat, workspace or terminal.
  onOpen(record: NotificationRecord): void;
  // The name of an Agent, by its id, where the window knows it.
  agentName?(id: string): string | null;
}

export function NotificationBell({ inbox, onOpen, agentName }: Props) {
  const { snapshot } = useInbox(inbox, true);
  const [open, setOpen] = useState(false);
  const unread = snapshot?.unreadCount ?? 0;
  const label = unread === 0 ? "Notifications" : `Notifications, ${unread.toLocaleString()} unread`;
  return (
    <div className="vz-bell">
      <button
        type="button"
        className="vz-icon-button"
        aria-label={label}
        aria-expanded={open}
        title="Notifications"
        onClick={() => setOpen(!open)}
      >
        <svg viewBox="0 0 16 16" aria-hidden="true">
          <path d="M4 11.5V7a4 4 0 0 1 8 0v4.5l1 1H3zM6.5 14h3" />
        </svg>
        {unread > 0 ? (
          <span className="vz-bell-count" data-unread-count={unread} aria-hidden="true">
            {unread > 99 ? "99+" : unread}
          </span>
        ) : null}
      </button>
      {open ? (
        <Inbox
          inbox={inbox}
          agentName={agentName}
          onOpen={(record) => {
            setOpen(false);
            void inbox.markRead(record.id);
            onOpen(record);
          }}
        />
      ) : null}
    </div>
  );
}

interface InboxProps {
  inbox: NotificationInbox;
  onOpen(record: NotificationRecord): void;
  agentName?(id: string): string | null;
}

const kNoRecords: NotificationRecord[] = [];

export function Inbox({ inbox, onOpen, agentName }: InboxProps) {
  const { snapshot, failure } = useInbox(inbox);
  const records = snapshot?.records ?? kNoRecords;
  const groups = useMemo(() => inboxGroups(records), [records]);
  const titles = useChatTitles(inbox.client, records);
  const named = { agentName, titles };
  const [busy, setBusy] = useState(false);
  const act = async (run: () => Promise<boolean>) => {
    setBusy(true);
    await run();
    setBusy(false);
  };
  const empty = snapshot !== null && snapshot.records.length === 0;
  return (
    <section className="vz-inbox" role="dialog" aria-label="Notifications" aria-busy={busy}>
      <header>
        <strong>Notifications</strong>
        <button
          type="button"
          className="vz-button"
          disabled={busy || (snapshot?.unreadCount ?? 0) === 0}
          onClick={() => void act(() => inbox.markAllRead())}
        >
          Mark all read
        </button>
      </header>
      {snapshot?.persistenceError !== undefined ? <p className="vz-error" role="alert">{snapshot.persistenceError}</p> : null}
      {snapshot?.archiveReadOnly === true && snapshot.persistenceError === undefined ? (
        <p className="vz-hint">{kReadOnlyArchive}</p>
      ) : null}
      {failure !== null ? <p className="vz-error" role="alert">{failure}</p> : null}
      {snapshot === null && failure === null ? <p className="vz-hint">Loading notifications…</p> : null}
      {empty ? <p className="vz-hint">No notifications.</p> : null}
      <Group title="Needs input" records={groups.needsInput} onOpen={onOpen} named={named}
        onReview={(ids) => void act(() => inbox.markReviewed(ids))} busy={busy} />
      <Group title="Unread" records={groups.unread} onOpen={onOpen} named={named}
        onReview={(ids) => void act(() => inbox.markReviewed(ids))} busy={busy} />
      <Group title="Read" records={groups.read} onOpen={onOpen} named={named} busy={busy} />
    </section>
  );
}

// What the rows name: the Agents, by id, and the chats' titles.
interface Names {
  agentName?(id: string): string | null;
  titles: ChatTitles;
}

interface GroupProps {
  title: string;
  records: NotificationRecord[];
  onOpen(record: NotificationRecord): void;
  onReview?(ids: string[]): void;
  named: Names;
  busy: boolean;
}

function Group({ title, records, onOpen, onReview, named, busy }: GroupProps) {
  if (records.length === 0) return null;
  const unread = records.filter((one) => !one.isRead).map((one) => one.id);
  return (
    <section aria-label={title} data-group={title}>
      <h3>
        {title}
        {onReview !== undefined && unread.length > 0 ? (
          <button type="button" className="vz-button" disabled={busy} onClick={() => onReview(unread)}>
            Mark reviewed
          </button>
        ) : null}
      </h3>
      <ul>
        {records.map((one) => (
          <li key={one.id}>
            <button
              type="button"
              className="vz-inbox-record"
              data-record-id={one.id}
              data-unread={one.isRead ? undefined : ""}
              onClick={() => onOpen(one)}
            >
              <strong>{recordTitle(one)}</strong>
              <span className="vz-muted">{where(one, named)}</span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

// Made once: a formatter per row cost the inbox of 100 records most of its frame.
let timeFormat: Intl.DateTimeFormat | null = null;

// The Agent and the chat a record is about, and when: "Scout · Summarise the
// inbox · 10:42". An Agent chat the window cannot name yet reads "Agent
// chat", an Agent it does not know "Agent".
function where(one: NotificationRecord, { agentName, titles }: Names): string {
  const agentChat = one.target.source === "agentChat";
  let name = one.profileId !== undefined ? (agentName?.(one.profileId) ?? null) : null;
  if (name === null && agentChat) name = "Agent";
  const place = (agentChat ? titles.get(one.target.id) : undefined) ?? targetLabel(one.target);
  timeFormat ??= new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
  const at = timeFormat.format(one.createdAtUnixMs);
  return [name, place, at].filter((part) => part !== null).join(" · ");
}
