import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { UsageMeter } from "./UsageMeter";
import { type UsageAccountKey, ViewedAccounts } from "./usage_meter";

const claude = { kind: "external", agent: "claude-code", homeFingerprint: "0123456789abcdef" } as unknown as UsageAccountKey;
// Made as each case starts, so a slow start of the file cannot move the reset
// time it shows past the minute the case expects.
const readingNow = () => ({
  agent: "claude-code",
  account: claude,
  plan: "pro",
  windows: [{ kind: "fiveHour", usedPercent: 61, resetsAt: Date.now() + 3_600_000 + 120_000, windowMinutes: 300, exhausted: false }],
  credits: null,
  context: null,
  session: null,
  source: "statusLine",
  observedAt: Date.now() - 700_000,
  state: "stale",
});

function setup(showPlanUsage = true) {
  let answered = false;
  const reading = readingNow();
  const bridge = new FakeBridge({
    usage_meter_poll: () => (answered ? new Promise(() => {}) : ((answered = true), { schemaVersion: 1, revision: 2, readings: [reading] })),
    usage_meter_refresh: () => ({ refreshed: false }),
  });
  const viewed = new ViewedAccounts();
  viewed.pane("pane-1", claude);
  render(<UsageMeter client={new CommandClient(bridge)} viewed={viewed} display={{ showPlanUsage, showPaneContext: true }} />);
  return bridge;
}

describe("the shell's usage meter", () => {
  it("shows the fullest window and, opened, each account's windows and state, asking for a refresh", async () => {
    const bridge = setup();
    const gauge = await screen.findByRole("button", { name: "Plan usage" });
    // The gauge shows before the first poll has answered.
    await waitFor(() => expect(gauge.textContent).toBe("61%"));
    await act(async () => fireEvent.click(gauge));
    const popover = screen.getByRole("dialog", { name: "Plan usage" });
    expect(popover.textContent).toContain("Claude Code (pro)");
    expect(popover.textContent).toContain("stale");
    expect(popover.textContent).toMatch(/5-hour · 61% · resets in 1 h [12] min/);
    // The account was read as it started being shown, and again when opened.
    expect(bridge.callsOf("usage_meter_refresh").map((call) => (call.args.request as { reason: string }).reason)).toEqual([
      "focus",
      "popover",
    ]);
    fireEvent.keyDown(popover, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Plan usage" })).toBeNull();
    expect(document.activeElement).toBe(gauge);
  });

  it("asks once for an account as it starts being shown, before anything is clicked", async () => {
    const bridge = new FakeBridge({
      usage_meter_poll: () => new Promise(() => {}),
      usage_meter_refresh: () => ({ refreshed: true }),
    });
    const viewed = new ViewedAccounts();
    render(<UsageMeter client={new CommandClient(bridge)} viewed={viewed} display={{ showPlanUsage: true, showPaneContext: true }} />);
    await act(async () => {});
    expect(bridge.callsOf("usage_meter_refresh")).toEqual([]);
    await act(async () => viewed.pane("pane-1", claude));
    await act(async () => viewed.pane("pane-2", claude));
    const asked = bridge.callsOf("usage_meter_refresh").map((call) => call.args.request);
    expect(asked).toEqual([{ supportedSchemaVersion: 1, account: claude, reason: "focus", threadId: null }]);
  });

  it("says why an account has no reading once its ask is answered, and lets the popover ask again", async () => {
    const codex = { kind: "external", agent: "codex", homeFingerprint: "fedcba9876543210" } as unknown as UsageAccountKey;
    let answer: () => unknown = () => ({ refreshed: false });
    const bridge = new FakeBridge({
      usage_meter_poll: () => new Promise(() => {}),
      usage_meter_refresh: () => answer(),
    });
    const viewed = new ViewedAccounts();
    viewed.pane("pane-1", codex);
    render(<UsageMeter client={new CommandClient(bridge)} viewed={viewed} display={{ showPlanUsage: true, showPaneContext: true }} />);
    const gauge = await screen.findByRole("button", { name: "Plan usage" });
    // Nothing to ask yet (Codex has not made its home): not loading.
    await waitFor(() => expect(gauge.textContent).toBe("no reading yet"));
    answer = () => commandError("usage_meter_unavailable", "Plan usage couldn't be refreshed. Try again in a minute.");
    await act(async () => fireEvent.click(gauge));
    const popover = screen.getByRole("dialog", { name: "Plan usage" });
    await waitFor(() => expect(popover.textContent).toBe("CodexunavailablePlan usage couldn't be refreshed. Try again in a minute."));
    expect(gauge.textContent).toBe("unavailable");
  });

  it("is not shown and does not poll with plan usage switched off", async () => {
    const bridge = setup(false);
    await act(async () => {});
    expect(screen.queryByRole("button", { name: "Plan usage" })).toBeNull();
    expect(bridge.callsOf("usage_meter_poll")).toEqual([]);
  });
});
