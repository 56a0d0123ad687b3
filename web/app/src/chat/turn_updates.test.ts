import { describe, expect, it } from "vitest";

import type { ChatItem, ChatThread, ChatUpdates } from "./chat_types";
import { type TurnProgress, applyUpdates, turnEnded } from "./turn_updates";

function item(id: string, text: string, extra: Partial<ChatItem> = {}): ChatItem {
  return { id, kind: "assistant", text, streaming: false, createdAtUnixMs: 1, attachments: [], ...extra };
}

function thread(items: ChatItem[], extra: Partial<ChatThread> = {}): ChatThread {
  return {
    schemaVersion: 1,
    revision: "r0",
    id: "t1",
    placeCount: 0,
    provider: "claude",
    title: "New thread",
    items,
    mode: "readOnly",
    plan: false,
    plans: [],
    providerOptions: [],
    status: "running",
    usage: { inputTokens: 0, outputTokens: 0, costUsd: 0 },
    pinned: false,
    pendingApproval: null,
    createdAtUnixMs: 1,
    updatedAtUnixMs: 1,
    ...extra,
  };
}

function reply(events: unknown[], extra: Partial<ChatUpdates> = {}): ChatUpdates {
  const last = events.at(-1) as { sequence?: number } | undefined;
  return {
    schemaVersion: 1,
    runId: "run",
    afterSequence: 0,
    nextSequence: last?.sequence ?? 0,
    revision: "r1",
    resyncRequired: false,
    events,
    ...extra,
  };
}

const start = (items: ChatItem[] = [item("u", "hi", { kind: "user" })]): TurnProgress => ({
  thread: thread(items),
  sequence: 0,
  finished: null,
});

describe("applying a turn's updates", () => {
  it("streams a reply piece by piece into one item", () => {
    let progress = start();
    progress = applyUpdates(progress, reply([{ kind: "delta", sequence: 1, itemId: "a", text: "Hel" }]));
    progress = applyUpdates(progress, reply([
      { kind: "delta", sequence: 2, itemId: "a", text: "lo, " },
      { kind: "delta", sequence: 3, itemId: "a", text: "world" },
    ]));
    expect(progress.thread.items.map((i) => [i.id, i.kind, i.text])).toEqual([
      ["u", "user", "hi"],
      ["a", "assistant", "Hello, world"],
    ]);
    expect(progress.sequence).toBe(3);
    expect(progress.thread.revision).toBe("r1");
  });

  it("replaces an item by its id and appends new ones in order", () => {
    let progress = start([item("u", "hi", { kind: "user" }), item("a", "draft", { streaming: true })]);
    progress = applyUpdates(progress, reply([
      { kind: "upsert", sequence: 1, item: item("a", "final") },
      { kind: "upsert", sequence: 2, item: item("t", "Operation: Bash", { kind: "tool", status: "inProgress" }) },
      { kind: "delta", sequence: 3, itemId: "a", text: "!" },
    ]));
    expect(progress.thread.items.map((i) => [i.id, i.text, i.streaming])).toEqual([
      ["u", "hi", false],
      ["a", "final!", false],
      ["t", "Operation: Bash", false],
    ]);
  });

  it("keeps a long text that travels apart from its item", () => {
    const long = "x".repeat(65_536);
    // A new long item: the item with an empty text, then its text in pieces.
    let progress = applyUpdates(start(), reply([
      { kind: "upsert", sequence: 1, item: item("a", "", { streaming: true }) },
      { kind: "delta", sequence: 2, itemId: "a", text: long },
      { kind: "delta", sequence: 3, itemId: "a", text: "y" },
    ]));
    expect(progress.thread.items.at(-1)!.text).toBe(long + "y");
    // It grows past a short text it had, then closes with nothing added: the
    // item comes again with an empty text each time, in this reply and the next.
    progress = applyUpdates(progress, reply([
      { kind: "upsert", sequence: 4, item: item("a", "", { streaming: true }) },
      { kind: "delta", sequence: 5, itemId: "a", text: "z" },
    ]));
    progress = applyUpdates(progress, reply([{ kind: "upsert", sequence: 6, item: item("a", "", { streaming: false, status: "completed" }) }]));
    const last = progress.thread.items.at(-1)!;
    expect([last.text, last.streaming, last.status]).toEqual([long + "yz", false, "completed"]);
    // A short item grows into a long one: only the part after what it showed comes.
    progress = applyUpdates(start([item("u", "hi", { kind: "user" }), item("b", "short ")]), reply([
      { kind: "upsert", sequence: 1, item: item("b", "") },
      { kind: "delta", sequence: 2, itemId: "b", text: long },
    ]));
    expect(progress.thread.items.at(-1)!.text).toBe("short " + long);
  });

  it("skips events it has already applied", () => {
    const once = applyUpdates(start(), reply([{ kind: "delta", sequence: 1, itemId: "a", text: "x" }]));
    const twice = applyUpdates(once, reply([{ kind: "delta", sequence: 1, itemId: "a", text: "x" }]));
    expect(twice.thread.items.at(-1)!.text).toBe("x");
  });

  it("starts again from the snapshot when the core asks for a resync", () => {
    const progress = applyUpdates(start(), reply([{ kind: "delta", sequence: 1, itemId: "a", text: "lost" }]));
    const snapshot = thread([item("u", "hi", { kind: "user" }), item("a", "whole text")], { revision: "r9" });
    const after = applyUpdates(progress, reply([], { resyncRequired: true, snapshot, nextSequence: 40 }));
    expect(after.thread).toBe(snapshot);
    expect(after.sequence).toBe(40);
    const next = applyUpdates(after, reply([{ kind: "delta", sequence: 41, itemId: "a", text: "!" }]));
    expect(next.thread.items.at(-1)!.text).toBe("whole text!");
  });

  it("patches only the changed items from the snapshot of a chat too long to send whole", () => {
    const held = [item("u", "hi", { kind: "user" }), item("a", "done"), item("b", "grow", { streaming: true })];
    const progress: TurnProgress = { thread: thread(held), sequence: 5, finished: null };
    const snapshot = thread([item("b", "growing on"), item("c", "new")], { revision: "r9", status: "idle" });
    const after = applyUpdates(
      progress,
      reply([], { resyncRequired: true, partialSnapshot: true, snapshot, nextSequence: 40 }),
    );
    expect(after.thread.items.map((i) => [i.id, i.text, i.streaming])).toEqual([
      ["u", "hi", false],
      ["a", "done", false],
      ["b", "growing on", false],
      ["c", "new", false],
    ]);
    expect(after.thread.items[0]).toBe(held[0]);
    expect(after.thread.revision).toBe("r9");
    expect(after.sequence).toBe(40);
    expect(turnEnded(after)).toBe(true);
  });

  it("follows status, usage and approvals, and ends on finished", () => {
    const approval = { id: "req-1", toolName: "Bash", title: "Run ls", detail: null, risk: "command" };
    let progress = applyUpdates(start(), reply([
      { kind: "status", sequence: 1, status: "waiting" },
      { kind: "approvalOpened", sequence: 2, approval },
      { kind: "usage", sequence: 3, usage: { inputTokens: 5, outputTokens: 7, costUsd: 0.01 } },
    ]));
    expect(progress.thread.pendingApproval).toEqual(approval);
    expect(progress.thread.usage).toEqual({ inputTokens: 5, outputTokens: 7, costUsd: 0.01 });
    expect(turnEnded(progress)).toBe(false);
    progress = applyUpdates(progress, reply([{ kind: "approvalResolved", sequence: 4, requestId: "other" }]));
    expect(progress.thread.pendingApproval).toEqual(approval);
    progress = applyUpdates(progress, reply([
      { kind: "approvalResolved", sequence: 5, requestId: "req-1" },
      { kind: "status", sequence: 6, status: "running" },
    ]));
    expect(progress.thread.pendingApproval).toBeNull();
    expect(turnEnded(progress)).toBe(false);
    progress = applyUpdates(progress, reply([
      { kind: "status", sequence: 7, status: "idle" },
      { kind: "finished", sequence: 8, ok: false, stoppedByBuilder: true },
    ]));
    expect(progress.finished).toEqual({ ok: false, stoppedByBuilder: true });
    expect(turnEnded(progress)).toBe(true);
  });

  it("sees a turn that ended while its events were dropped", () => {
    const snapshot = thread([], { status: "idle" });
    expect(turnEnded(applyUpdates(start(), reply([], { resyncRequired: true, snapshot, nextSequence: 3 })))).toBe(true);
  });

  it("leaves the thread untouched by an empty reply", () => {
    const progress = start();
    const after = applyUpdates(progress, reply([], { revision: "r0" }));
    expect(after.thread.items).toBe(progress.thread.items);
    expect(after.sequence).toBe(0);
  });
});
