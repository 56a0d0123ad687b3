// The newest copy of each chat that the core has answered this window with.
// Every change of a chat names the revision it replaces, so a change made
// in one place (the history's rename or pin, the header, another pane) must
// reach every view of that chat, or the next change there is refused as
// stale. Views publish what the core answered them and take what others
// published.
//
// Ordering rule: a change's answer is the chat as it stands and is always
// taken. A read can be overtaken by a change answered meanwhile: the core
// stamps every change with a time never earlier than the chat's last one,
// so a read with an earlier `updatedAtUnixMs` than the copy held is older
// and is dropped, and one with the same time is taken only when nothing was
// published for the chat since the read was asked for.

import type { ChatThread } from "./chat_types";

type Listener = (thread: ChatThread) => void;

interface Held {
  revision: string;
  updatedAtUnixMs: number;
  title: string;
  titleOrigin: string | null;
  // Counts the copies taken, so a read can tell whether one came meanwhile.
  version: number;
}

export class ChatCopies {
  private readonly held = new Map<string, Held>();
  private readonly listeners = new Map<string, Set<Listener>>();
  private readonly titleListeners = new Set<() => void>();

  // The copy's mark to hand back with a read's answer (see `offer`).
  mark(threadId: string): number {
    return this.held.get(threadId)?.version ?? 0;
  }

  // A copy the core answered a change with: it is the chat as it stands.
  publish(thread: ChatThread) {
    const held = this.held.get(thread.id);
    if (held?.revision === thread.revision) return;
    this.take(thread, held);
  }

  // A copy read with `mark(id)` taken before the read was sent; answers
  // whether it was taken (it is not when a newer copy came meanwhile).
  offer(thread: ChatThread, mark: number): boolean {
    const held = this.held.get(thread.id);
    if (held?.revision === thread.revision) return true;
    if (held && thread.updatedAtUnixMs < held.updatedAtUnixMs) return false;
    if (held && thread.updatedAtUnixMs === held.updatedAtUnixMs && held.version !== mark) return false;
    this.take(thread, held);
    return true;
  }

  subscribe(threadId: string, listener: Listener): () => void {
    const set = this.listeners.get(threadId) ?? new Set();
    set.add(listener);
    this.listeners.set(threadId, set);
    return () => {
      set.delete(listener);
      if (set.size === 0) this.listeners.delete(threadId);
    };
  }

  // The chat's title as last known here, with where it came from.
  title(threadId: string): { title: string; titleOrigin: string | null; updatedAtUnixMs: number } | null {
    const held = this.held.get(threadId);
    return held ? { title: held.title, titleOrigin: held.titleOrigin, updatedAtUnixMs: held.updatedAtUnixMs } : null;
  }

  onTitles(listener: () => void): () => void {
    this.titleListeners.add(listener);
    return () => this.titleListeners.delete(listener);
  }

  forget(threadId: string) {
    this.held.delete(threadId);
  }

  private take(thread: ChatThread, held: Held | undefined) {
    const titled = held?.title !== thread.title || held.titleOrigin !== (thread.titleOrigin ?? null);
    this.held.set(thread.id, {
      revision: thread.revision,
      updatedAtUnixMs: thread.updatedAtUnixMs,
      title: thread.title,
      titleOrigin: thread.titleOrigin ?? null,
      version: (held?.version ?? 0) + 1,
    });
    for (const listener of this.listeners.get(thread.id) ?? []) listener(thread);
    if (titled) for (const listener of this.titleListeners) listener();
  }
}
