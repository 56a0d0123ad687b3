import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { TokenUsagePanel } from "./TokenUsagePanel";
import { type UsageSnapshot, cardFileName, cardLines, dailyTotals, kSharedScanMs, pngBase64Of, usageSnapshot } from "./token_usage";

const kEngines = ["claude-code", "codex", "grok", "open-code", "gemini", "droid", "cursor"] as const;

function window_(total: number) {
  return { input: total, output: 0, cacheRead: 0, cacheWrite: 0, reasoning: 0, total };
}

function snapshot(totals: Partial<Record<(typeof kEngines)[number], number>> = {}): UsageSnapshot {
  return {
    generatedAtMs: Date.UTC(2025, 5, 14, 12),
    refreshIncomplete: false,
    scannedFiles: 3,
    agents: kEngines.map((engine) => {
      const total = totals[engine] ?? 0;
      return {
        engine,
        today: window_(total),
        last7Days: window_(total),
        last30Days: window_(total),
        allTime: window_(total),
        ...(total > 0 ? { firstDay: "2025-06-14" } : {}),
        activeDays: total > 0 ? 1 : 0,
        days: total > 0 ? [{ day: "2025-06-14", total }] : [],
      };
    }),
  };
}

describe("the token usage panel", () => {
  it("shows one row per agent program and refreshes on demand", async () => {
    let total = 1200;
    const bridge = new FakeBridge({ agent_usage_snapshot: () => snapshot({ codex: total }) });
    render(<TokenUsagePanel client={new CommandClient(bridge)} />);
    const table = await screen.findByRole("table", { name: "Tokens by agent program" });
    expect(within(table).getAllByRole("row")).toHaveLength(8);
    const codex = within(table).getByRole("rowheader", { name: "Codex" }).closest("tr") as HTMLElement;
    expect(await within(codex).findAllByText("1,200")).toHaveLength(4);
    total = 5000;
    fireEvent.click(screen.getByRole("button", { name: "Refresh usage" }));
    expect(await within(table).findAllByText("5,000")).toHaveLength(4);
    expect(bridge.callsOf("agent_usage_snapshot")).toHaveLength(2);
  });

  const asked = [
    { what: "a scan asked for a moment ago is the one it shows", agoMs: 0, calls: 1 },
    { what: "a scan asked for longer ago is asked again", agoMs: kSharedScanMs + 1, calls: 2 },
    { what: "a scan asked for in the future (a clock set back) is asked again", agoMs: -1_000, calls: 2 },
  ];

  it.each(asked)("$what", async ({ agoMs, calls }) => {
    let total = 700;
    const bridge = new FakeBridge({ agent_usage_snapshot: () => snapshot({ codex: total++ }) });
    const client = new CommandClient(bridge);
    void usageSnapshot(client, false, Date.now() - agoMs);
    render(<TokenUsagePanel client={client} />);
    const table = await screen.findByRole("table", { name: "Tokens by agent program" });
    const codex = within(table).getByRole("rowheader", { name: "Codex" }).closest("tr") as HTMLElement;
    expect(await within(codex).findAllByText(calls === 1 ? "700" : "701")).toHaveLength(4);
    expect(bridge.callsOf("agent_usage_snapshot")).toHaveLength(calls);
  });

  it("holds every program's row and the chart's place while the logs are read", async () => {
    let answer: (value: unknown) => void = () => {};
    const bridge = new FakeBridge({ agent_usage_snapshot: () => new Promise((resolve) => (answer = resolve)) });
    render(<TokenUsagePanel client={new CommandClient(bridge)} />);
    const table = await screen.findByRole("table", { name: "Tokens by agent program" });
    expect(within(table).getAllByRole("rowheader").map((cell) => cell.textContent)).toEqual(["Claude Code", "Codex", "Grok", "OpenCode", "Gemini", "Droid", "Cursor"]);
    expect(within(table).getAllByText("…")).toHaveLength(35);
    expect(screen.getByText("Reading the agent programs' logs…")).toBeTruthy();
    expect(screen.getByRole("img", { name: "Tokens per day, last 30 days" }).querySelectorAll("rect")).toHaveLength(0);
    answer(snapshot({ cursor: 42 }));
    const cursor = within(table).getByRole("rowheader", { name: "Cursor" }).closest("tr") as HTMLElement;
    expect(await within(cursor).findAllByText("42")).toHaveLength(4);
    expect(within(table).queryAllByText("…")).toHaveLength(0);
    expect(screen.getByRole("img", { name: "Tokens per day, last 30 days" }).querySelectorAll("rect")).toHaveLength(30);
    expect(screen.queryByText("Reading the agent programs' logs…")).toBeNull();
  });

  it("shows a failed scan as its sentence", async () => {
    const bridge = new FakeBridge({
      agent_usage_snapshot: () => commandError("usage_scan_failed", "The usage scan was interrupted."),
    });
    render(<TokenUsagePanel client={new CommandClient(bridge)} />);
    expect(await screen.findByText("The usage scan was interrupted.")).toBeTruthy();
  });
});

describe("the share card", () => {
  it("names the day and lists only programs that used tokens", () => {
    expect(cardFileName(Date.UTC(2025, 5, 14, 12))).toBe("velmora-token-usage-2025-06-14.png");
    expect(cardLines(snapshot({ "claude-code": 1000, cursor: 24 }), ["en-US"])).toEqual({
      title: "1,024 tokens in the last 30 days",
      rows: [
        ["Claude Code", "1,000 · 1 active day"],
        ["Cursor", "24 · 1 active day"],
      ],
    });
  });

  it("takes only the Base64 text of a PNG data URL", () => {
    expect(pngBase64Of("data:image/png;base64,iVBORw0KGgo=")).toBe("iVBORw0KGgo=");
    expect(pngBase64Of("data:image/png;base64,")).toBeNull();
    expect(pngBase64Of("data:image/jpeg;base64,/9j/")).toBeNull();
    expect(pngBase64Of("data:,")).toBeNull();
  });

  it("sums the programs per day over the last 30 days, ending on the snapshot's day", () => {
    const value = snapshot({ codex: 10, gemini: 5 });
    value.agents[0]!.days = [{ day: "2025-05-16", total: 7 }, { day: "2025-05-15", total: 100 }];
    const days = dailyTotals(value);
    expect(days).toHaveLength(30);
    expect(days[0]).toEqual({ day: "2025-05-16", total: 7 });
    expect(days.at(-1)).toEqual({ day: "2025-06-14", total: 15 });
    expect(days.reduce((sum, day) => sum + day.total, 0)).toBe(22);
  });
});
