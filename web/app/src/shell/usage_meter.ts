// The plan-usage meter of the shell: the accounts the window shows (those of
// the open agent panes and of the open chat), the long poll that follows the
// core's readings, the refreshes asked on opening the popover, on window
// focus and every five minutes, and the rules that turn readings into what
// the meter shows.

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Failure } from "../bridge/failure";

export type UsageMeterSnapshot = ReplyOf<"usage_meter_poll">;
export type UsageReading = UsageMeterSnapshot["readings"][number];
export type UsageAccountKey = UsageReading["account"];
export type UsageSubject = NonNullable<ReplyOf<"usage_meter_subject">>;
export type PullReason = "popover" | "focus" | "interval";

export const kPollWaitMs = 1000;
export const kPollRetryMs = 5000;
export const kRefreshIntervalMs = 300_000;

// One text per account, the same for equal keys.
export function accountId(key: UsageAccountKey): string {
  const { kind, agent } = key as { kind: string; agent: unknown };
  const rest = kind === "managed" ? (key as { id: string }).id : (key as { homeFingerprint: string }).homeFingerprint;
  return `${kind}:${String(agent)}:${rest}`;
}

// An account the window shows, with the chat thread it shows it for.
export type ViewedAccount = { account: UsageAccountKey; threadId: string | null; label: string | null };

// The accounts of the open agent panes (by pane) and of the open chat.
export class ViewedAccounts {
  private readonly panes = new Map<string, UsageAccountKey>();
  private chat: ViewedAccount | null = null;
  private readonly listeners = new Set<() => void>();
  // Grows on every change, for a view that follows the list.
  version = 0;

  pane(paneId: string, account: UsageAccountKey | null) {
    const before = this.panes.get(paneId);
    if (account === null) this.panes.delete(paneId);
    else this.panes.set(paneId, account);
    if ((before ? accountId(before) : null) !== (account ? accountId(account) : null)) this.changed();
  }

  // The open chat's subject: none when its engine has no plan meter.
  openChat(threadId: string | null, subject: UsageSubject | null) {
    this.chat =
      threadId !== null && subject !== null && subject.account != null
        ? { account: subject.account, threadId, label: subject.accountLabel ?? null }
        : null;
    this.changed();
  }

  // Each account once; the chat's first, as it carries its thread.
  list(): ViewedAccount[] {
    const out = new Map<string, ViewedAccount>();
    if (this.chat) out.set(accountId(this.chat.account), this.chat);
    for (const account of this.panes.values()) {
      const id = accountId(account);
      if (!out.has(id)) out.set(id, { account, threadId: null, label: null });
    }
    return [...out.values()];
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed() {
    this.version++;
    for (const listener of this.listeners) listener();
  }
}

// The accounts this window shows: its agent panes report theirs as their
// output is read, and the chat screen names its open chat.
export const windowAccounts = new ViewedAccounts();

type PaneUsage = NonNullable<ReplyOf<"read_terminal_output">["usage"]>;

// A pane's usage as its latest read carries it; null once the pane closes
// or reports no usage.
export function paneUsage(paneId: string, usage: PaneUsage | undefined | null) {
  windowAccounts.pane(paneId, usage?.account ?? null);
}

let openChatAsked = 0;

// The chat the window shows now, or null: its subject is asked of the core
// and the newest ask wins.
export async function viewOpenChat(client: CommandClient, threadId: string | null, accounts = windowAccounts) {
  const ask = ++openChatAsked;
  const subject = threadId === null ? null : await chatSubject(client, threadId);
  if (ask === openChatAsked) accounts.openChat(threadId, subject);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// The long poll: each answer hands the readings on and asks again from its
// revision; a failure is handed on and the poll tries again a little later.
export class UsageMeterPoll {
  private revision = 0;
  private held = "";
  private running = false;

  constructor(
    private readonly client: CommandClient,
    private readonly onSnapshot: (snapshot: UsageMeterSnapshot) => void,
    private readonly onFailure: (failure: Failure) => void = () => {},
  ) {}

  start() {
    if (this.running) return;
    this.running = true;
    void this.loop();
  }

  stop() {
    this.running = false;
  }

  private async loop() {
    let first = true;
    while (this.running) {
      const request = { supportedSchemaVersion: 1, sinceRevision: this.revision, waitMs: first ? 0 : kPollWaitMs };
      const outcome = await this.client.call("usage_meter_poll", { request });
      if (!this.running) return;
      if (!outcome.ok) {
        this.onFailure(outcome.failure);
        await sleep(kPollRetryMs);
        continue;
      }
      // A reading's state follows the clock (a reading turns stale with no
      // new revision), so an answer is handed on whenever what it holds
      // differs; a revision that went back is a core that started afresh.
      const held = JSON.stringify(outcome.value.readings);
      if (first || outcome.value.revision !== this.revision || held !== this.held) this.onSnapshot(outcome.value);
      this.revision = outcome.value.revision;
      this.held = held;
      first = false;
    }
  }
}

// The account a chat's meter belongs to, or null (no meter, or a failure).
export async function chatSubject(client: CommandClient, threadId: string): Promise<UsageSubject | null> {
  const outcome = await client.call("usage_meter_subject", { request: { supportedSchemaVersion: 1, threadId } });
  return outcome.ok ? outcome.value : null;
}

// What the last ask for an account's reading came to, which the meter shows
// while the core holds no reading of it: still out (or a reading on its
// way), answered without one (none was due, there is nothing to ask yet, or
// the account reports by itself), or refused with the core's sentence.
export type RefreshAnswer = { kind: "asking" } | { kind: "none" } | { kind: "failed"; message: string };
export type RefreshAnswers = (entry: ViewedAccount, answer: RefreshAnswer) => void;

// Asks a fresh reading of every viewed account; the core decides whether
// one is due. The poll brings the reading; `told` hears how each ask went.
export async function refreshViewed(
  client: CommandClient,
  viewed: readonly ViewedAccount[],
  reason: PullReason,
  told: RefreshAnswers = () => {},
) {
  await Promise.all(
    viewed.map(async (entry) => {
      told(entry, { kind: "asking" });
      const outcome = await client.call("usage_meter_refresh", {
        request: { supportedSchemaVersion: 1, account: entry.account, reason, threadId: entry.threadId },
      });
      if (!outcome.ok) told(entry, { kind: "failed", message: outcome.failure.message });
      else told(entry, outcome.value.refreshed ? { kind: "asking" } : { kind: "none" });
    }),
  );
}

// Refreshes on window focus and every five minutes while started.
export function startRefreshing(
  client: CommandClient,
  viewed: () => readonly ViewedAccount[],
  told: RefreshAnswers = () => {},
): () => void {
  const onFocus = () => void refreshViewed(client, viewed(), "focus", told);
  window.addEventListener("focus", onFocus);
  const timer = setInterval(() => void refreshViewed(client, viewed(), "interval", told), kRefreshIntervalMs);
  return () => {
    window.removeEventListener("focus", onFocus);
    clearInterval(timer);
  };
}
