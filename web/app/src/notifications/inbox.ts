// The window's copy of the inbox. It long-polls the centre with the revision
// it holds, for at most a second a time, while the window is visible, and
// stops while it is hidden; a hidden window catches up with one poll when it
// shows again. Every reply of a notification command lands here, and a
// record whose desktop banner was activated (`openRecordId`, in exactly one
// reply) is handed to whoever opens records.

import { useEffect, useSyncExternalStore } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { Store, onePer } from "../shared/store";
import { NotificationCommands, type NotificationRecord, type NotificationSnapshot } from "./snapshot";

export const kPollWaitMs = 1_000;
// After a poll that failed, the next one waits this long.
const kRetryMs = 2_000;

export interface InboxState {
  snapshot: NotificationSnapshot | null;
  // Why the last command did not answer, or null.
  failure: string | null;
}

export class NotificationInbox extends Store<InboxState> {
  readonly commands: NotificationCommands;
  private polling = false;
  private stopped = true;
  private retry: ReturnType<typeof setTimeout> | undefined;
  private opener: ((record: NotificationRecord | null, id: string) => void) | null = null;
  private pendingOpen: string | null = null;

  // Also reads what the records name (the chats' titles).
  readonly client: CommandClient;

  constructor(client: CommandClient) {
    super({ snapshot: null, failure: null });
    this.client = client;
    this.commands = new NotificationCommands(client);
  }

  private get state() {
    return this.current();
  }

  // Takes a command's outcome: a snapshot replaces an older one (a poll that
  // was answered before a mark must not undo it).
  take(outcome: Outcome<NotificationSnapshot>): boolean {
    if (!outcome.ok) {
      this.set({ ...this.state, failure: outcome.failure.message });
      return false;
    }
    const next = outcome.value;
    if (next.openRecordId !== undefined) this.open(next, next.openRecordId);
    const held = this.state.snapshot;
    if (held === null || next.revision >= held.revision) this.set({ snapshot: next, failure: null });
    else if (this.state.failure !== null) this.set({ ...this.state, failure: null });
    return true;
  }

  // Who opens an activated record; one that arrived before is handed over now.
  onOpen(opener: ((record: NotificationRecord | null, id: string) => void) | null) {
    this.opener = opener;
    if (opener !== null && this.pendingOpen !== null) {
      const id = this.pendingOpen;
      this.pendingOpen = null;
      opener(this.recordOf(id), id);
    }
  }

  // Follows the centre while the window is visible.
  start() {
    this.stopped = false;
    document.addEventListener("visibilitychange", this.onVisibility);
    this.onVisibility();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.retry);
    document.removeEventListener("visibilitychange", this.onVisibility);
  }

  async markRead(id: string) {
    return this.take(await this.commands.markRead(id));
  }

  async markReviewed(ids: string[]) {
    return this.take(await this.commands.markReviewed(ids));
  }

  async markAllRead() {
    return this.take(await this.commands.markAllRead());
  }

  private onVisibility = () => {
    if (!this.stopped && document.visibilityState === "visible") void this.follow();
  };

  private async follow() {
    if (this.polling) return;
    this.polling = true;
    try {
      while (!this.stopped && document.visibilityState === "visible") {
        const held = this.state.snapshot;
        const outcome = held === null ? await this.commands.snapshot() : await this.commands.poll(held.revision, kPollWaitMs);
        if (this.stopped) return;
        if (!this.take(outcome)) {
          clearTimeout(this.retry);
          this.retry = setTimeout(this.onVisibility, kRetryMs);
          return;
        }
      }
    } finally {
      this.polling = false;
    }
  }

  private open(snapshot: NotificationSnapshot, id: string) {
    const found = snapshot.records.find((one) => one.id === id) ?? null;
    if (this.opener === null) this.pendingOpen = id;
    else this.opener(found, id);
  }

  private recordOf(id: string): NotificationRecord | null {
    return this.state.snapshot?.records.find((one) => one.id === id) ?? null;
  }
}

// The one inbox of a client: the bell, the settings and the attention
// reports share it.
export const inboxOf = onePer((client: CommandClient) => new NotificationInbox(client));

// The inbox's state, following the centre while the caller is mounted.
export function useInbox(inbox: NotificationInbox, follow = false): InboxState {
  useEffect(() => {
    if (!follow) return;
    inbox.start();
    return () => inbox.stop();
  }, [inbox, follow]);
  return useSyncExternalStore(inbox.subscribe, inbox.current);
}
