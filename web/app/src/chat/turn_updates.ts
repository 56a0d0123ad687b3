// Folding a running turn's update replies into the chat on screen. A reply
// either carries the events after the sequence the screen asked for, or, when
// the core no longer holds them all, a snapshot to start again from: the
// whole chat, or, for a chat too long to send whole, the chat with only the
// items changed since what the screen holds.

import type { ChatItem, ChatThread, ChatUpdates } from "./chat_types";

export interface TurnProgress {
  thread: ChatThread;
  // The sequence to ask after next time.
  sequence: number;
  // Set by the turn's "finished" event.
  finished: { ok: boolean; stoppedByBuilder: boolean } | null;
}

type Event = Record<string, unknown> & { kind?: unknown; sequence?: unknown };

function isItem(value: unknown): value is ChatItem {
  const item = value as ChatItem | null;
  return typeof item === "object" && item !== null && typeof item.id === "string" && typeof item.kind === "string";
}

// Applies one reply. Events at or below the sequence already applied are
// skipped, so a reply seen twice changes nothing.
export function applyUpdates(progress: TurnProgress, reply: ChatUpdates): TurnProgress {
  if (reply.resyncRequired) {
    if (reply.snapshot === undefined) return { ...progress, sequence: reply.nextSequence };
    const thread = reply.partialSnapshot === true ? withChangedItems(progress.thread, reply.snapshot) : reply.snapshot;
    return { thread, sequence: reply.nextSequence, finished: progress.finished };
  }
  let items: ChatItem[] | null = null;
  let positions: Map<string, number> | null = null;
  const editable = () => {
    if (items === null) {
      items = [...progress.thread.items];
      positions = new Map(items.map((item, index) => [item.id, index]));
    }
    return { items, positions: positions! };
  };
  let thread: ChatThread = progress.thread;
  let finished = progress.finished;
  let sequence = progress.sequence;
  for (const raw of reply.events) {
    const event = raw as Event;
    if (typeof event !== "object" || event === null) continue;
    const at = typeof event.sequence === "number" ? event.sequence : 0;
    if (at <= sequence) continue;
    sequence = at;
    switch (event.kind) {
      case "upsert": {
        if (!isItem(event.item)) break;
        const list = editable();
        const index = list.positions.get(event.item.id);
        if (index === undefined) {
          list.positions.set(event.item.id, list.items.length);
          list.items.push(event.item);
        } else {
          // An item replaced with an empty text keeps the text it had, as
          // the stored chat does: a text past 64 KiB travels apart from its
          // item, which then comes with an empty text and is followed by
          // only what was added.
          const held = list.items[index]!;
          list.items[index] = event.item.text === "" ? { ...event.item, text: held.text } : event.item;
        }
        break;
      }
      case "delta": {
        if (typeof event.itemId !== "string" || typeof event.text !== "string") break;
        const list = editable();
        const index = list.positions.get(event.itemId);
        if (index === undefined) {
          list.positions.set(event.itemId, list.items.length);
          list.items.push({
            id: event.itemId,
            kind: "assistant",
            text: event.text,
            streaming: true,
            status: "inProgress",
            createdAtUnixMs: Date.now(),
            attachments: [],
          });
        } else {
          const item = list.items[index]!;
          list.items[index] = { ...item, text: item.text + event.text };
        }
        break;
      }
      case "status":
        if (typeof event.status === "string") thread = { ...thread, status: event.status };
        break;
      case "usage":
        thread = { ...thread, usage: event.usage };
        break;
      case "approvalOpened":
        thread = { ...thread, pendingApproval: event.approval ?? null };
        break;
      case "approvalResolved": {
        const pending = thread.pendingApproval as { id?: unknown } | null;
        if (pending && pending.id === event.requestId) thread = { ...thread, pendingApproval: null };
        break;
      }
      case "finished":
        finished = { ok: event.ok === true, stoppedByBuilder: event.stoppedByBuilder === true };
        break;
    }
  }
  if (items !== null) thread = { ...thread, items };
  thread = { ...thread, revision: reply.revision };
  return { thread, sequence: Math.max(sequence, reply.nextSequence), finished };
}

// The snapshot's chat with the items held here, each changed one replaced
// by the snapshot's copy, and the items new here after them in order.
function withChangedItems(held: ChatThread, changed: ChatThread): ChatThread {
  const fresh = new Map(changed.items.map((item) => [item.id, item]));
  const items = held.items.map((item) => {
    const copy = fresh.get(item.id);
    if (copy === undefined) return item;
    fresh.delete(item.id);
    return copy;
  });
  for (const item of changed.items) if (fresh.has(item.id)) items.push(item);
  return { ...changed, items };
}

// Whether a reply shows that the turn has ended: its "finished" event, or a
// snapshot of a chat that no longer runs.
export function turnEnded(progress: TurnProgress): boolean {
  if (progress.finished !== null) return true;
  return progress.thread.status !== "running" && progress.thread.status !== "waiting";
}
