import { describe, expect, it } from "vitest";

import type { UsageReading, ViewedAccount } from "./usage_meter";
import { meterRows, resetText, windowLabel } from "./usage_meter_display";

const now = 1_767_000_000_000;
const claude = { kind: "external", agent: "claude-code", homeFingerprint: "0123456789abcdef" } as ViewedAccount["account"];
const codex = { kind: "managed", agent: "codex", id: "0190c4f2-5a3b-7c1d-8e9f-000000000021" } as ViewedAccount["account"];
const shown = { showPlanUsage: true, showPaneContext: true };

function reading(account: ViewedAccount["account"], state: string, windows: object[] = []): UsageReading {
  return {
    agent: (account as { agent: string }).agent,
    account,
    plan: "pro",
    windows,
    credits: null,
    context: null,
    session: null,
    source: "statusLine",
    observedAt: now - 1000,
    state,
  } as unknown as UsageReading;
}

const fiveHour = { kind: "fiveHour", usedPercent: 42.4, resetsAt: now + 2 * 3_600_000 + 5 * 60_000, windowMinutes: 300, exhausted: false };
const weekly = { kind: "weekly", usedPercent: null, resetsAt: now - 1, windowMinutes: 10_080, exhausted: true };

describe("the usage meter's rows", () => {
  it("shows each viewed account's windows with their use and reset time", () => {
    const viewed = [{ account: codex, threadId: "t", label: "Work" }];
    expect(meterRows([reading(codex, "live", [fiveHour, weekly])], viewed, shown, now)).toEqual([
      {
        id: "managed:codex:0190c4f2-5a3b-7c1d-8e9f-000000000021",
        title: "Codex · Work",
        plan: "pro",
        note: null,
        windows: [
          { label: "5-hour", used: "42%", resets: "resets in 2 h 5 min", exhausted: false },
          { label: "Weekly", used: null, resets: "reset passed", exhausted: true },
        ],
        peak: 100,
      },
    ]);
  });

  it.each([
    ["stale", "stale"],
    ["resetPassed", "reset passed"],
    ["noPlanLimits", "no plan limits"],
    ["unavailable", "unavailable"],
    ["live", null],
  ])("notes a %s reading as %s", (state, note) => {
    const rows = meterRows([reading(claude, state)], [{ account: claude, threadId: null, label: null }], shown, now);
    expect(rows![0]!.note).toBe(note);
    expect(rows![0]!.title).toBe("Claude Code");
  });

  it("shows an account without a reading yet as loading, and only the viewed ones", () => {
    const rows = meterRows([reading(claude, "live")], [{ account: codex, threadId: null, label: null }], shown, now);
    expect(rows).toEqual([
      { id: "managed:codex:0190c4f2-5a3b-7c1d-8e9f-000000000021", title: "Codex", plan: null, note: "loading", windows: [], peak: null },
    ]);
  });

  it("is hidden when plan usage is switched off, alone or with the pane context", () => {
    const viewed = [{ account: claude, threadId: null, label: null }];
    expect(meterRows([reading(claude, "live")], viewed, { showPlanUsage: false, showPaneContext: true }, now)).toBeNull();
    expect(meterRows([reading(claude, "live")], viewed, { showPlanUsage: false, showPaneContext: false }, now)).toBeNull();
    expect(meterRows([reading(claude, "live")], viewed, { showPlanUsage: true, showPaneContext: false }, now)).toHaveLength(1);
  });
});

describe("the meter's words", () => {
  it.each([
    [now + 30_000, "resets in under a minute"],
    [now + 45 * 60_000, "resets in 45 min"],
    [now + 3 * 3_600_000, "resets in 3 h"],
    [now + 3 * 86_400_000 + 4 * 3_600_000 + 59_000, "resets in 3 d 4 h"],
    [now, "reset passed"],
  ])("writes a reset at %d as %s", (resetsAt, text) => {
    expect(resetText(resetsAt, now)).toBe(text);
  });

  it.each([
    ["fiveHour", 300, "5-hour"],
    ["weekly", 10_080, "Weekly"],
    ["other", 1440, "1-day"],
    ["other", 120, "2-hour"],
    ["other", 90, "90-minute"],
    ["other", null, "Limit"],
  ])("names a %s window of %s minutes %s", (kind, minutes, label) => {
    expect(windowLabel(kind, minutes)).toBe(label);
  });
});
