// What the plan-usage meter shows for the viewed accounts: a row per
// account with its windows (used share, reset time) and the reading's
// state as a short word, or nothing when the preferences hide the meter.

import { type RefreshAnswer, type UsageReading, type ViewedAccount, accountId } from "./usage_meter";

export type MeterDisplay = { showPlanUsage: boolean; showPaneContext: boolean };

export type MeterWindow = { label: string; used: string | null; resets: string | null; exhausted: boolean };

export type MeterRow = {
  id: string;
  title: string;
  plan: string | null;
  // "stale", "reset passed", "no plan limits", ...; null while live.
  note: string | null;
  // Why there is no reading, in the core's words, when it said.
  detail?: string;
  windows: MeterWindow[];
  // The fullest window's share, 0 to 100, for the shell's small gauge.
  peak: number | null;
};

const kAgentNames: Record<string, string> = { "claude-code": "Claude Code", codex: "Codex" };

const kNotes: Record<string, string | null> = {
  live: null,
  stale: "stale",
  resetPassed: "reset passed",
  loading: "loading",
  unsupported: "not supported",
  noPlanLimits: "no plan limits",
  unavailable: "unavailable",
};

const kWindowNames: Record<string, string> = { fiveHour: "5-hour", weekly: "Weekly" };

// The meter shows plan usage; with that preference off there is nothing to show.
export function meterHidden(display: MeterDisplay): boolean {
  return !display.showPlanUsage;
}

export function windowLabel(kind: string, minutes: number | null): string {
  const named = kWindowNames[kind];
  if (named !== undefined) return named;
  if (minutes === null) return "Limit";
  return minutes % 1440 === 0 ? `${minutes / 1440}-day` : minutes % 60 === 0 ? `${minutes / 60}-hour` : `${minutes}-minute`;
}

// "resets in 2 h 5 min", "resets in 3 d 4 h", "resets in under a minute";
// a reset time already past reads "reset passed".
export function resetText(resetsAt: number, nowMs: number): string {
  const left = resetsAt - nowMs;
  if (left <= 0) return "reset passed";
  const minutes = Math.floor(left / 60_000);
  if (minutes < 1) return "resets in under a minute";
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  const rest = minutes % 60;
  if (days > 0) return hours > 0 ? `resets in ${days} d ${hours} h` : `resets in ${days} d`;
  if (hours > 0) return rest > 0 ? `resets in ${hours} h ${rest} min` : `resets in ${hours} h`;
  return `resets in ${rest} min`;
}

function windowsOf(reading: UsageReading, nowMs: number): MeterWindow[] {
  return reading.windows.map((window) => ({
    label: windowLabel(window.kind, window.windowMinutes ?? null),
    used: window.usedPercent == null ? null : `${Math.round(window.usedPercent)}%`,
    resets: window.resetsAt == null ? null : resetText(window.resetsAt, nowMs),
    exhausted: window.exhausted,
  }));
}

function peakOf(reading: UsageReading): number | null {
  const shares = reading.windows.map((window) => (window.exhausted ? 100 : window.usedPercent)).filter((v) => v != null);
  return shares.length === 0 ? null : Math.min(100, Math.max(0, ...(shares as number[])));
}

function titleOf(viewed: ViewedAccount): string {
  const agent = kAgentNames[String((viewed.account as { agent: unknown }).agent)] ?? "Agent";
  return viewed.label ? `${agent} · ${viewed.label}` : agent;
}

// What an account the core has no reading of shows: loading while it is
// asked for, else what the ask came to.
function unreadRow(id: string, title: string, answer: RefreshAnswer | undefined): MeterRow {
  const row: MeterRow = { id, title, plan: null, note: kNotes.loading!, windows: [], peak: null };
  if (answer?.kind === "none") return { ...row, note: "no reading yet" };
  if (answer?.kind === "failed") return { ...row, note: kNotes.unavailable!, detail: answer.message };
  return row;
}

// A row per viewed account in their order. Null when the meter is hidden.
export function meterRows(
  readings: readonly UsageReading[],
  viewed: readonly ViewedAccount[],
  display: MeterDisplay,
  nowMs: number,
  answers: ReadonlyMap<string, RefreshAnswer> = new Map(),
): MeterRow[] | null {
  if (meterHidden(display)) return null;
  const byAccount = new Map(readings.map((reading) => [accountId(reading.account), reading]));
  return viewed.map((entry) => {
    const id = accountId(entry.account);
    const reading = byAccount.get(id);
    const title = titleOf(entry);
    if (reading === undefined) return unreadRow(id, title, answers.get(id));
    const note = kNotes[reading.state] ?? null;
    return { id, title, plan: reading.plan ?? null, note, windows: windowsOf(reading, nowMs), peak: peakOf(reading) };
  });
}
