// The turns this window follows: one update loop per chat with a running
// turn, kept while the user moves between screens so that a reply goes on
// arriving in the background. Each loop long-polls the core, which answers as
// soon as there is news (or after a second), so a loop never spins idle and
// never falls behind: a reply carries everything since the last one.

import type { Failure } from "../bridge/failure";
import type { ChatApi } from "./chat_api";
import type { ChatThread } from "./chat_types";
import { type TurnProgress, applyUpdates, turnEnded } from "./turn_updates";

const kWaitMs = 1000;

export interface FollowedTurn {
  threadId: string;
  runId: string;
  progress: TurnProgress;
  // Set when the loop ended: null for a turn that ended, else why it stopped.
  ended: { failure: Failure | null } | null;
}

type Listener = (turn: FollowedTurn) => void;

export class ChatRuns {
  private readonly turns = new Map<string, FollowedTurn>();
  private readonly listeners = new Map<string, Set<Listener>>();
  private readonly anyListeners = new Set<() => void>();

  constructor(private readonly api: ChatApi) {}

  turn(threadId: string): FollowedTurn | null {
    return this.turns.get(threadId) ?? null;
  }

  running(): FollowedTurn[] {
    return [...this.turns.values()].filter((turn) => turn.ended === null);
  }

  // Follows a turn the core has just started, from the thread it answered.
  follow(runId: string, thread: ChatThread) {
    const turn: FollowedTurn = { threadId: thread.id, runId, progress: { thread, sequence: 0, finished: null }, ended: null };
    this.turns.set(thread.id, turn);
    this.publish(turn);
    void this.loop(turn);
  }

  // Follows a turn the window did not start (a routine's run, a task stage,
  // a mail wake, another view's turn) from the chat as read while it runs.
  // The run's events are applied from its start onto the chat without the
  // items they write, so that text already read is not added twice; a core
  // that no longer holds them all answers with the whole run instead.
  async adopt(runId: string, thread: ChatThread) {
    if (this.following(thread.id, runId)) return;
    const first = await this.api.updates(thread.id, runId, 0, 0);
    if (!first.ok || this.following(thread.id, runId)) return;
    const written = new Set(
      first.value.events.map((raw) => {
        const event = raw as { kind?: unknown; item?: { id?: unknown }; itemId?: unknown };
        return event.kind === "upsert" ? event.item?.id : event.itemId;
      }),
    );
    const base = { ...thread, items: thread.items.filter((item) => !written.has(item.id)) };
    const progress = applyUpdates({ thread: base, sequence: 0, finished: null }, first.value);
    const turn: FollowedTurn = { threadId: thread.id, runId, progress, ended: turnEnded(progress) ? { failure: null } : null };
    this.turns.set(thread.id, turn);
    this.publish(turn);
    if (turn.ended === null) void this.loop(turn);
  }

  private following(threadId: string, runId: string): boolean {
    const turn = this.turns.get(threadId);
    return turn !== undefined && turn.runId === runId;
  }

  subscribe(threadId: string, listener: Listener): () => void {
    const set = this.listeners.get(threadId) ?? new Set();
    set.add(listener);
    this.listeners.set(threadId, set);
    return () => set.delete(listener);
  }

  onAny(listener: () => void): () => void {
    this.anyListeners.add(listener);
    return () => this.anyListeners.delete(listener);
  }

  forget(threadId: string) {
    this.turns.delete(threadId);
    for (const listener of this.anyListeners) listener();
  }

  private async loop(turn: FollowedTurn) {
    let current = turn;
    for (;;) {
      const outcome = await this.api.updates(current.threadId, current.runId, current.progress.sequence, kWaitMs);
      // A newer turn of the same chat replaced this one.
      if (this.turns.get(current.threadId)?.runId !== current.runId) return;
      if (!outcome.ok) {
        current = { ...current, ended: { failure: outcome.failure } };
        this.turns.set(current.threadId, current);
        this.publish(current);
        return;
      }
      const progress = applyUpdates(current.progress, outcome.value);
      current = { ...current, progress, ended: turnEnded(progress) ? { failure: null } : null };
      this.turns.set(current.threadId, current);
      this.publish(current);
      if (current.ended !== null) return;
    }
  }

  private publish(turn: FollowedTurn) {
    for (const listener of this.listeners.get(turn.threadId) ?? []) listener(turn);
    for (const listener of this.anyListeners) listener();
  }
}
