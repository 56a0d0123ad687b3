import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import {
  type UsageAccountKey,
  type UsageMeterSnapshot,
  type UsageSubject,
  UsageMeterPoll,
  ViewedAccounts,
  chatSubject,
  kPollRetryMs,
  paneUsage,
  viewOpenChat,
  windowAccounts,
  kRefreshIntervalMs,
  refreshViewed,
  startRefreshing,
} from "./usage_meter";

const claude = { kind: "external", agent: "claude-code", homeFingerprint: "0123456789abcdef" } as unknown as UsageAccountKey;
const codex = { kind: "managed", agent: "codex", id: "0190c4f2-5a3b-7c1d-8e9f-000000000021" } as unknown as UsageAccountKey;
const subjectOf = (value: object) => value as unknown as UsageSubject;

function reading(account: object, state = "live") {
  return {
    agent: (account as { agent: string }).agent,
    account,
    plan: null,
    windows: [],
    credits: null,
    context: null,
    session: null,
    source: "statusLine",
    observedAt: 1,
    state,
  };
}

function snapshot(revision: number, readings: object[] = []) {
  return { schemaVersion: 1, revision, readings };
}

// Lets the poll's awaited calls run.
const flush = () => vi.advanceTimersByTimeAsync(0);

describe("the usage meter's long poll", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("asks from the last revision and hands on only what moved", async () => {
    // A reading going stale moves no revision but is handed on.
    const answers = [
      snapshot(3, [reading(claude)]),
      snapshot(3, [reading(claude)]),
      snapshot(3, [reading(claude, "stale")]),
      snapshot(4, [reading(codex)]),
    ];
    const bridge = new FakeBridge({ usage_meter_poll: () => answers.shift() ?? new Promise(() => {}) });
    const seen: UsageMeterSnapshot[] = [];
    const poll = new UsageMeterPoll(new CommandClient(bridge), (s) => seen.push(s));
    poll.start();
    await flush();
    expect(bridge.callsOf("usage_meter_poll").map((call) => call.args.request)).toEqual([
      { supportedSchemaVersion: 1, sinceRevision: 0, waitMs: 0 },
      { supportedSchemaVersion: 1, sinceRevision: 3, waitMs: 1000 },
      { supportedSchemaVersion: 1, sinceRevision: 3, waitMs: 1000 },
      { supportedSchemaVersion: 1, sinceRevision: 3, waitMs: 1000 },
      { supportedSchemaVersion: 1, sinceRevision: 4, waitMs: 1000 },
    ]);
    expect(seen.map((s) => [s.revision, s.readings[0]!.state])).toEqual([
      [3, "live"],
      [3, "stale"],
      [4, "live"],
    ]);
    expect(seen[2]!.readings[0]!.account).toEqual(codex);
    poll.stop();
  });

  it("hands a failure on, waits before asking again, and stops when told", async () => {
    let calls = 0;
    const bridge = new FakeBridge({
      usage_meter_poll: () => (++calls === 1 ? commandError("unsupported_schema", "This state was written by a newer Velmora build.") : snapshot(1)),
    });
    const failures: string[] = [];
    const seen: number[] = [];
    const poll = new UsageMeterPoll(new CommandClient(bridge), (s) => seen.push(s.revision), (f) => failures.push(f.message));
    poll.start();
    await flush();
    expect(failures).toEqual(["This state was written by a newer Velmora build."]);
    await vi.advanceTimersByTimeAsync(kPollRetryMs - 1);
    expect(calls).toBe(1);
    poll.stop();
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toBe(1);
    expect(seen).toEqual([]);
  });

  it("refuses a reply that does not fit the contract", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = new FakeBridge({ usage_meter_poll: () => ({ schemaVersion: 1, revision: "3", readings: [] }) });
    const failures: string[] = [];
    const poll = new UsageMeterPoll(new CommandClient(bridge), () => {}, (f) => failures.push(f.kind));
    poll.start();
    await flush();
    poll.stop();
    expect(failures).toEqual(["error"]);
  });
});

describe("the viewed accounts and their refreshes", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function fixture() {
    const bridge = new FakeBridge({ usage_meter_refresh: () => ({ refreshed: false }) });
    const viewed = new ViewedAccounts();
    viewed.pane("pane-1", claude);
    viewed.pane("pane-2", { ...claude });
    viewed.pane("pane-3", codex);
    viewed.openChat("thread-1", subjectOf({ agent: "codex", account: codex, accountLabel: "Work" }));
    return { bridge, client: new CommandClient(bridge), viewed };
  }

  it("lists each account once, the chat's with its thread and label", () => {
    const { viewed } = fixture();
    expect(viewed.list()).toEqual([
      { account: codex, threadId: "thread-1", label: "Work" },
      { account: claude, threadId: null, label: null },
    ]);
    viewed.openChat("thread-2", subjectOf({ agent: "open-code", account: null, accountLabel: null }));
    viewed.pane("pane-1", null);
    expect(viewed.list()).toEqual([
      { account: claude, threadId: null, label: null },
      { account: codex, threadId: null, label: null },
    ]);
  });

  it("refreshes every viewed account on the popover, on focus and every five minutes", async () => {
    const { bridge, client, viewed } = fixture();
    await refreshViewed(client, viewed.list(), "popover");
    const stop = startRefreshing(client, () => viewed.list());
    window.dispatchEvent(new Event("focus"));
    await flush();
    await vi.advanceTimersByTimeAsync(kRefreshIntervalMs);
    const asked = bridge.callsOf("usage_meter_refresh").map((call) => call.args.request as Record<string, unknown>);
    expect(asked.map((r) => [r.reason, (r.account as { agent: string }).agent, r.threadId])).toEqual([
      ["popover", "codex", "thread-1"],
      ["popover", "claude-code", null],
      ["focus", "codex", "thread-1"],
      ["focus", "claude-code", null],
      ["interval", "codex", "thread-1"],
      ["interval", "claude-code", null],
    ]);
    stop();
    window.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(kRefreshIntervalMs);
    expect(bridge.callsOf("usage_meter_refresh")).toHaveLength(6);
  });

  it("reads a chat's subject, and none when the core refuses", async () => {
    const subject = { agent: "codex", account: codex, accountLabel: null };
    const bridge = new FakeBridge({
      usage_meter_subject: (args) =>
        (args.request as { threadId: string }).threadId === "known"
          ? subject
          : commandError("usage_meter_unavailable", "Plan usage couldn't be refreshed. Try again in a minute."),
    });
    const client = new CommandClient(bridge);
    // The contract's check leaves an empty label out.
    expect(await chatSubject(client, "known")).toEqual({ agent: "codex", account: codex });
    expect(await chatSubject(client, "gone")).toBeNull();
    expect(bridge.callsOf("usage_meter_subject")[0]!.args.request).toEqual({ supportedSchemaVersion: 1, threadId: "known" });
  });

  it("shows the chat in front, the newest one asked winning over a slower answer", async () => {
    let answer: (value: object) => void = () => {};
    const bridge = new FakeBridge({
      usage_meter_subject: (args) =>
        (args.request as { threadId: string }).threadId === "slow"
          ? new Promise((resolve) => (answer = resolve))
          : { agent: "claude-code", account: claude, accountLabel: "Home" },
    });
    const client = new CommandClient(bridge);
    const viewed = new ViewedAccounts();
    const slow = viewOpenChat(client, "slow", viewed);
    await viewOpenChat(client, "fast", viewed);
    answer({ agent: "codex", account: codex, accountLabel: null });
    await slow;
    expect(viewed.list()).toEqual([{ account: claude, threadId: "fast", label: "Home" }]);
    await viewOpenChat(client, null, viewed);
    expect(viewed.list()).toEqual([]);
  });

  it("takes a pane's account from its reads until the pane closes", () => {
    const usage = { account: claude, unavailable: false };
    const seen: number[] = [];
    const stop = windowAccounts.subscribe(() => seen.push(windowAccounts.version));
    paneUsage("pane-9", usage);
    paneUsage("pane-9", { ...usage, unavailable: true });
    expect(windowAccounts.list()).toEqual([{ account: claude, threadId: null, label: null }]);
    paneUsage("pane-9", undefined);
    expect(windowAccounts.list()).toEqual([]);
    expect(seen).toHaveLength(2);
    stop();
  });
});
