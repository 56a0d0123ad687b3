// The turns this window follows: one update loop per chat with a running
// turn, kept while the user moves between screens so that a reply goes on
// arriving in the background. Each loop long-polls the core, which answers as
// soon as there is news (or after a second), so a loop never spins idle and
// never falls behind: a reply carries everything since the last one.
//
// A turn the window did not start (the phone's message, a routine's run, a
// mail wake, a task stage, another screen's send) is found in the core's
// list of live runs, which is read at once when a chat starts being shown and
// then every second while one is: a run on a shown chat is followed from its
// first event on the chat as read after it began. The core tells of nothing
// by itself, so this list is how the window learns of such a turn.

import type { Failure } from "../bridge/failure";
import { workTreeTouched } from "../shell/work_tree_signals";
import type { ChatApi } from "./chat_api";
import type { ChatThread, LiveChatRun } from "./chat_types";
import { type TurnProgress, applyUpdates, turnEnded } from "./turn_updates";

const kWaitMs = 1000;
export const kLookEveryMs = 1000;
// The code of a run the core no longer holds: its turn is over.
const kRunGone = "chat_run_not_found";

export interface FollowedTurn {
  threadId: string;
  runId: string;
  progress: TurnProgress;
  // Set when the loop ended: null for a turn that ended, else why it stopped.
  ended: { failure: Failure | null } | null;
}

type Listener = (turn: FollowedTurn) => void;
type LiveListener = (runs: readonly LiveChatRun[]) => void;

export interface ChatRunsOptions {
  // Whose chats these are: the Agent's id, or null for the chats of no Agent.
  owner?: string | null;
  lookEveryMs?: number;
}

export class ChatRuns {
  private readonly turns = new Map<string, FollowedTurn>();
  private readonly listeners = new Map<string, Set<Listener>>();
  private readonly anyListeners = new Set<() => void>();
  private readonly owner: string | null;
  private readonly lookEveryMs: number;
  // Chats shown now, each with the number of views that show it.
  private readonly shown = new Map<string, number>();
  private readonly liveListeners = new Set<LiveListener>();
  private looking = false;
  private lookNow: (() => void) | null = null;
  // Chats whose live run is being taken up, and runs whose reads were refused.
  private readonly taking = new Set<string>();
  private readonly refused = new Set<string>();

  constructor(
    private readonly api: ChatApi,
    options: ChatRunsOptions = {},
  ) {
    this.owner = options.owner ?? null;
    this.lookEveryMs = options.lookEveryMs ?? kLookEveryMs;
  }

  turn(threadId: string): FollowedTurn | null {
    return this.turns.get(threadId) ?? null;
  }

  running(): FollowedTurn[] {
    return [...this.turns.values()].filter((turn) => turn.ended === null);
  }

  // Follows a turn the core has just started, from the thread it answered.
  follow(runId: string, thread: ChatThread) {
    // Found in the live list before the start's answer came: followed already.
    if (this.following(thread.id, runId)) return;
    const turn: FollowedTurn = { threadId: thread.id, runId, progress: { thread, sequence: 0, finished: null }, ended: null };
    this.turns.set(thread.id, turn);
    this.publish(turn);
    void this.loop(turn);
  }

  // Follows a turn the window did not start from the chat as read while it
  // runs. The run's events are applied from its start onto the chat without
  // the items they write, so that text already read is not added twice; a
  // core that no longer holds them all answers with the whole run instead.
  // A run the core no longer holds ended meanwhile: the chat is shown as
  // read. Any other refusal is told, and that run is not asked for again.
  async adopt(runId: string, thread: ChatThread) {
    if (this.following(thread.id, runId)) return;
    const first = await this.api.updates(thread.id, runId, 0, 0);
    if (this.following(thread.id, runId)) return;
    if (!first.ok) {
      this.refused.add(runId);
      const gone = first.failure.kind === "error" && first.failure.code === kRunGone;
      this.settle({ threadId: thread.id, runId, progress: { thread, sequence: 0, finished: null }, ended: { failure: gone ? null : first.failure } });
      return;
    }
    const written = new Set(
      first.value.events.map((raw) => {
        const event = raw as { kind?: unknown; item?: { id?: unknown }; itemId?: unknown };
        return event.kind === "upsert" ? event.item?.id : event.itemId;
      }),
    );
    const base = { ...thread, items: thread.items.filter((item) => !written.has(item.id)) };
    const progress = applyUpdates({ thread: base, sequence: 0, finished: null }, first.value);
    const turn: FollowedTurn = { threadId: thread.id, runId, progress, ended: turnEnded(progress) ? { failure: null } : null };
    this.settle(turn);
    if (turn.ended === null) void this.loop(turn);
  }

  // Looks for turns started elsewhere on the chat while it is shown; the
  // answer stops that.
  watch(threadId: string): () => void {
    this.shown.set(threadId, (this.shown.get(threadId) ?? 0) + 1);
    this.look();
    return () => {
      const views = (this.shown.get(threadId) ?? 1) - 1;
      if (views > 0) this.shown.set(threadId, views);
      else this.shown.delete(threadId);
    };
  }

  // The live runs of these chats, each time the list is read, until the
  // answer is called.
  onLive(listener: LiveListener): () => void {
    this.liveListeners.add(listener);
    this.look();
    return () => this.liveListeners.delete(listener);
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

  // Reads the live list now, and goes on every second while a chat is shown
  // or the list is followed.
  private look() {
    if (this.looking) {
      this.lookNow?.();
      return;
    }
    this.looking = true;
    void this.lookLoop();
  }

  private async lookLoop() {
    try {
      while (this.shown.size > 0 || this.liveListeners.size > 0) {
        const listed = await this.api.liveRuns();
        if (listed.ok) this.seen(listed.value.filter((run) => (run.profileId ?? null) === this.owner));
        await this.pause();
      }
    } finally {
      this.looking = false;
    }
  }

  // A second, or less when a chat starts being shown.
  private pause(): Promise<void> {
    return new Promise<void>((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.lookNow = null;
        resolve();
      };
      const timer = setTimeout(done, this.lookEveryMs);
      this.lookNow = done;
    });
  }

  private seen(live: readonly LiveChatRun[]) {
    for (const listener of this.liveListeners) listener(live);
    for (const run of live) {
      if (!this.shown.has(run.threadId) || this.refused.has(run.runId) || this.taking.has(run.threadId)) continue;
      const turn = this.turns.get(run.threadId);
      if (turn !== undefined && (turn.runId === run.runId || turn.ended === null)) continue;
      void this.take(run.threadId, run.runId);
    }
  }

  // The chat is read again for a run found live, so that what the run began
  // with (the message that started it) is in what it is followed on.
  private async take(threadId: string, runId: string) {
    this.taking.add(threadId);
    try {
      const loaded = await this.api.load(threadId);
      if (loaded.ok) await this.adopt(runId, loaded.value);
    } finally {
      this.taking.delete(threadId);
    }
  }

  private async loop(turn: FollowedTurn) {
    let current = turn;
    for (;;) {
      const outcome = await this.api.updates(current.threadId, current.runId, current.progress.sequence, kWaitMs);
      // A newer turn of the same chat replaced this one.
      if (this.turns.get(current.threadId)?.runId !== current.runId) return;
      if (!outcome.ok) {
        this.settle({ ...current, ended: { failure: outcome.failure } });
        return;
      }
      const progress = applyUpdates(current.progress, outcome.value);
      current = { ...current, progress, ended: turnEnded(progress) ? { failure: null } : null };
      this.settle(current);
      if (current.ended !== null) return;
    }
  }

  private settle(turn: FollowedTurn) {
    this.turns.set(turn.threadId, turn);
    this.publish(turn);
  }

  private publish(turn: FollowedTurn) {
    // A turn that ended in a workspace may have changed its files.
    const workspaceId = turn.progress.thread.workspaceId;
    if (turn.ended !== null && workspaceId !== undefined) workTreeTouched(workspaceId);
    for (const listener of this.listeners.get(turn.threadId) ?? []) listener(turn);
    for (const listener of this.anyListeners) listener();
  }
}
