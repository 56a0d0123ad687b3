import { describe, expect, it } from "vitest";

import type { Failure, Outcome } from "../bridge/failure";
import type { ChatApi } from "./chat_api";
import { ChatRuns } from "./chat_runs";
import type { ChatThread, ChatUpdates, LiveChatRun } from "./chat_types";

const kThread = "0190c4f2-5a3b-7c1d-8e9f-000000000001";
const kRun = "0190c4f2-0000-4000-8000-00000000aaaa";
const kAgent = "0190c4f2-0000-4000-8000-0000000000ad";

const thread = (status: string, items: ChatThread["items"]): ChatThread =>
  ({ id: kThread, revision: "0".repeat(64), title: "Chat", provider: "claude", status, items }) as unknown as ChatThread;
const user = { id: "user-1", kind: "user", text: "Sent from the phone", streaming: false, createdAtUnixMs: 5, attachments: [] };
const live = (extra: Partial<LiveChatRun> = {}): LiveChatRun =>
  ({ threadId: kThread, runId: kRun, provider: "claude-code", title: "Chat", needsYou: false, startedAtUnixMs: 1, ...extra }) as LiveChatRun;
const ok = <T>(value: T): Outcome<T> => ({ ok: true, value });
const refused = (code: string, message: string): Outcome<never> => ({ ok: false, failure: { kind: "error", code, message } });

// The core as the runs ask it: a live list the test sets, a chat it reads,
// and update replies given one by one, each read waiting for the next.
class FakeCore {
  listed: LiveChatRun[] = [];
  loaded = thread("running", [user]);
  reads: { afterSequence: number }[] = [];
  private replies: Outcome<ChatUpdates>[] = [];
  private waiting: (() => void) | null = null;
  private sequence = 0;

  events(events: Record<string, unknown>[]) {
    const numbered = events.map((event) => ({ ...event, sequence: ++this.sequence }));
    this.reply(ok({ schemaVersion: 1, runId: kRun, afterSequence: 0, nextSequence: this.sequence, revision: "1".repeat(64), resyncRequired: false, events: numbered } as unknown as ChatUpdates));
  }

  reply(outcome: Outcome<ChatUpdates>) {
    this.replies.push(outcome);
    this.waiting?.();
  }

  api(): ChatApi {
    return {
      liveRuns: async () => ok(this.listed),
      load: async () => ok(this.loaded),
      updates: async (_threadId: string, _runId: string, afterSequence: number) => {
        this.reads.push({ afterSequence });
        while (this.replies.length === 0) await new Promise<void>((resolve) => (this.waiting = resolve));
        return this.replies.shift()!;
      },
    } as unknown as ChatApi;
  }
}

async function until<T>(what: string, read: () => T | null | undefined): Promise<T> {
  for (let i = 0; i < 400; i++) {
    const value = read();
    if (value !== null && value !== undefined) return value;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  throw new Error(`never: ${what}`);
}

const textsOf = (runs: ChatRuns) => runs.turn(kThread)?.progress.thread.items.map((item) => item.text) ?? [];

describe("the turns of a shown chat that the window did not start", () => {
  it("are followed from their first event on the chat as read once they began, without doubling text", async () => {
    const core = new FakeCore();
    const runs = new ChatRuns(core.api(), { lookEveryMs: 5 });
    const stop = runs.watch(kThread);
    // Nothing runs yet; then the phone's message starts a turn.
    await new Promise((resolve) => setTimeout(resolve, 20));
    core.events([
      { kind: "upsert", item: { id: "reply-1", kind: "assistant", text: "", streaming: true, createdAtUnixMs: 6, attachments: [] } },
      { kind: "delta", itemId: "reply-1", text: "Hel" },
    ]);
    core.loaded = thread("running", [user, { id: "reply-1", kind: "assistant", text: "Hel", streaming: true, createdAtUnixMs: 6, attachments: [] }]);
    core.listed = [live()];
    await until("the turn followed", () => (runs.turn(kThread)?.ended === null ? true : null));
    expect(textsOf(runs)).toEqual(["Sent from the phone", "Hel"]);
    expect(core.reads[0]).toEqual({ afterSequence: 0 });

    core.events([{ kind: "delta", itemId: "reply-1", text: "lo" }, { kind: "status", status: "idle" }, { kind: "finished", ok: true }]);
    await until("the turn's end", () => runs.turn(kThread)?.ended);
    expect(runs.turn(kThread)?.ended).toEqual({ failure: null });
    expect(textsOf(runs)).toEqual(["Sent from the phone", "Hello"]);
    // Still listed for a moment: not taken up again.
    await new Promise((resolve) => setTimeout(resolve, 30));
    expect(core.reads).toHaveLength(2);
    stop();
  });

  it("show a chat whose turn ended before it was read as the chat was read", async () => {
    const core = new FakeCore();
    core.loaded = thread("idle", [user, { id: "reply-1", kind: "assistant", text: "Done.", streaming: false, createdAtUnixMs: 6, attachments: [] }]);
    core.listed = [live()];
    core.reply(refused("chat_run_not_found", "That chat turn is no longer available."));
    const runs = new ChatRuns(core.api(), { lookEveryMs: 5 });
    const stop = runs.watch(kThread);
    const ended = await until("the turn's end", () => runs.turn(kThread)?.ended);
    expect(ended).toEqual({ failure: null });
    expect(textsOf(runs)).toEqual(["Sent from the phone", "Done."]);
    stop();
  });

  it("say why a run was refused, and do not ask for that run again", async () => {
    const core = new FakeCore();
    core.listed = [live()];
    core.reply(refused("chat_not_found", "That chat no longer exists."));
    const runs = new ChatRuns(core.api(), { lookEveryMs: 5 });
    const stop = runs.watch(kThread);
    const ended = await until("the refusal", () => runs.turn(kThread)?.ended);
    expect((ended.failure as Failure).message).toBe("That chat no longer exists.");
    await new Promise((resolve) => setTimeout(resolve, 30));
    expect(core.reads).toHaveLength(1);
    stop();
  });

  it("are looked for only while a chat is shown, and a turn this window starts is followed once", async () => {
    const core = new FakeCore();
    let looks = 0;
    const api = core.api();
    const counted = { ...api, liveRuns: () => (looks++, api.liveRuns()) } as ChatApi;
    const runs = new ChatRuns(counted, { lookEveryMs: 5 });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(looks).toBe(0);
    const stop = runs.watch(kThread);
    core.listed = [live()];
    // The window's own start: its answer comes after the run is listed.
    await until("the run found live", () => (core.reads.length > 0 ? true : null));
    runs.follow(kRun, thread("running", [user]));
    core.events([{ kind: "delta", itemId: "reply-1", text: "Hi" }]);
    await until("the reply", () => (textsOf(runs).includes("Hi") ? true : null));
    // The start's own loop reads on; the run found live took no loop of its own.
    expect(core.reads.map((read) => read.afterSequence)).toEqual([0, 0, 1]);
    stop();
    const after = looks;
    await new Promise((resolve) => setTimeout(resolve, 30));
    expect(looks - after).toBeLessThanOrEqual(1);
  });

  it("tell the live runs of their own chats only", async () => {
    const core = new FakeCore();
    core.listed = [live(), live({ threadId: "0190c4f2-5a3b-7c1d-8e9f-000000000002", profileId: kAgent })];
    const general: string[][] = [];
    const agent: string[][] = [];
    const stops = [
      new ChatRuns(core.api(), { lookEveryMs: 5 }).onLive((rows) => general.push(rows.map((row) => row.threadId))),
      new ChatRuns(core.api(), { owner: kAgent, lookEveryMs: 5 }).onLive((rows) => agent.push(rows.map((row) => row.threadId))),
    ];
    await until("both lists", () => (general.length > 0 && agent.length > 0 ? true : null));
    expect(general[0]).toEqual([kThread]);
    expect(agent[0]).toEqual(["0190c4f2-5a3b-7c1d-8e9f-000000000002"]);
    for (const stop of stops) stop();
  });
});
