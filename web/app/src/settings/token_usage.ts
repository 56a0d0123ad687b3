// The token usage the agent programs logged on this computer, as the core
// scans it (agent_usage_snapshot), and the share card the page draws from
// it and hands to the core to save where the user picks
// (agent_usage_save_card).

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { formatCount } from "../shared/number_format";

export type UsageSnapshot = ReplyOf<"agent_usage_snapshot">;
export type UsageRow = UsageSnapshot["agents"][number];
export type UsageEngine = UsageRow["engine"];

export const engineLabels: Record<UsageEngine, string> = {
  "claude-code": "Claude Code",
  codex: "Codex",
  grok: "Grok",
  "open-code": "OpenCode",
  gemini: "Gemini",
  droid: "Droid",
  cursor: "Cursor",
};

// The name the save dialog suggests: 5 to 128 bytes ending in ".png".
export function cardFileName(generatedAtMs: number): string {
  const day = new Date(generatedAtMs).toISOString().slice(0, 10);
  return `velmora-token-usage-${day}.png`;
}

// The card's lines: a headline and one line per program that used tokens.
export function cardLines(snapshot: UsageSnapshot, locales?: readonly string[]): { title: string; rows: [string, string][] } {
  const used = snapshot.agents.filter((row) => row.allTime.total > 0);
  const total = used.reduce((sum, row) => sum + row.last30Days.total, 0);
  return {
    title: `${formatCount(total, locales)} tokens in the last 30 days`,
    rows: used.map((row) => [engineLabels[row.engine], `${formatCount(row.last30Days.total, locales)} · ${row.activeDays} active day${row.activeDays === 1 ? "" : "s"}`]),
  };
}

// A day as the logs name it, "YYYY-MM-DD", of the user's calendar.
function dayOf(ms: number): string {
  const date = new Date(ms);
  const two = (value: number) => String(value).padStart(2, "0");
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

// The tokens of every program per day, for the `count` days up to the
// snapshot's own, oldest first; days without use count 0.
export function dailyTotals(snapshot: UsageSnapshot, count = 30): { day: string; total: number }[] {
  const sums = new Map<string, number>();
  for (const row of snapshot.agents) for (const { day, total } of row.days) sums.set(day, (sums.get(day) ?? 0) + total);
  const end = new Date(snapshot.generatedAtMs);
  return Array.from({ length: count }, (_, index) => {
    const day = dayOf(new Date(end.getFullYear(), end.getMonth(), end.getDate() - (count - 1 - index), 12).getTime());
    return { day, total: sums.get(day) ?? 0 };
  });
}

// The Base64 text of a PNG data URL, or null for anything else.
export function pngBase64Of(dataUrl: string): string | null {
  const prefix = "data:image/png;base64,";
  return dataUrl.startsWith(prefix) && dataUrl.length > prefix.length ? dataUrl.slice(prefix.length) : null;
}

// A scan asked for this long ago or less is the answer of whoever asks
// again: the frame asks as the Settings page opens, while the page's code
// still loads, and the panel takes that answer once it shows.
export const kSharedScanMs = 2_000;

const latestScans = new WeakMap<CommandClient, { at: number; answer: Promise<Outcome<UsageSnapshot>> }>();

// The scan's answer: the one asked for within kSharedScanMs, or a new one
// (always a new one when `fresh`).
export function usageSnapshot(client: CommandClient, fresh = false, now = Date.now()): Promise<Outcome<UsageSnapshot>> {
  const latest = latestScans.get(client);
  if (!fresh && latest !== undefined && now - latest.at >= 0 && now - latest.at <= kSharedScanMs) return latest.answer;
  const answer = client.call("agent_usage_snapshot");
  latestScans.set(client, { at: now, answer });
  return answer;
}

export class TokenUsageCommands {
  constructor(private readonly client: CommandClient) {}

  // The scan, shared with one just asked for unless `fresh`.
  snapshot(fresh = false): Promise<Outcome<UsageSnapshot>> {
    return usageSnapshot(this.client, fresh);
  }

  // The written file's path, or null when the user cancelled the dialog.
  saveCard(fileName: string, pngBase64: string): Promise<Outcome<string | null>> {
    return this.client.call("agent_usage_save_card", { request: { fileName, pngBase64 } });
  }
}
