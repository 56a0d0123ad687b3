import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { snapshot } from "../../test/fake_notifications";
import { CommandClient } from "../bridge/command_client";
import type { OnScreen } from "../shell/on_screen";
import { AttentionReporter } from "./attention";
import { NotificationInbox } from "./inbox";

const pane = (id: string) => ({ source: "codeTerminal" as const, id });
const shown = (panes: string[], focused: string | null = null): OnScreen => ({
  codePanes: panes.map(pane),
  focusedPaneId: focused,
  agentFace: null,
  overlayUp: false,
});

describe("the attention reports", () => {
  let bridge: FakeBridge;
  let reporter: AttentionReporter;
  beforeEach(() => {
    vi.useFakeTimers();
    let revision = 0;
    bridge = new FakeBridge().on("notifications_report_attention", () => snapshot([], { revision: ++revision }));
    reporter = new AttentionReporter(new NotificationInbox(new CommandClient(bridge)));
  });
  afterEach(() => {
    reporter.stop();
    vi.useRealTimers();
  });
  const sent = () => bridge.callsOf("notifications_report_attention").map((call) => (call.args as { request: unknown }).request);

  it("sends a burst's last state once the task that changed it ends, and each later change as it comes", async () => {
    reporter.report(shown(["a"]));
    reporter.report(shown(["a", "b"]));
    reporter.report(shown(["a", "b"], "b"));
    expect(sent()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent()).toEqual([{ supportedSchemaVersion: 1, overlayUp: false, agentFace: null, codePanes: [pane("a"), pane("b")], focusedPaneId: "b" }]);
    // A change right after it is held back by nothing but its own task.
    reporter.report(shown([]));
    await vi.advanceTimersByTimeAsync(0);
    expect(sent()).toHaveLength(2);
    expect((sent()[1] as { codePanes: unknown[] }).codePanes).toEqual([]);
  });

  it("does not send again what it sent last, but does send a change back", async () => {
    for (const state of [shown(["a"]), shown(["a"]), shown([]), shown(["a"])]) {
      reporter.report(state);
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(sent().map((request) => (request as { codePanes: unknown[] }).codePanes.length)).toEqual([1, 0, 1]);
  });

  it("sends a report the centre refused again with the next change", async () => {
    bridge.on("notifications_report_attention", () => {
      throw { code: "internal_error", message: "Velmora could not complete that operation." };
    });
    reporter.report(shown(["a"]));
    await vi.advanceTimersByTimeAsync(0);
    reporter.report(shown(["a"]));
    await vi.advanceTimersByTimeAsync(0);
    expect(sent()).toHaveLength(2);
  });

  it("sends a change made while a report is on its way once that report is answered, so the centre takes them in order", async () => {
    const answers: (() => void)[] = [];
    let revision = 0;
    bridge.on(
      "notifications_report_attention",
      () => new Promise((resolve) => answers.push(() => resolve(snapshot([], { revision: ++revision })))),
    );
    reporter.report(shown(["a"]));
    await vi.advanceTimersByTimeAsync(0);
    reporter.report(shown(["b"]));
    await vi.advanceTimersByTimeAsync(0);
    reporter.report(shown(["c"]));
    await vi.advanceTimersByTimeAsync(0);
    expect(sent()).toHaveLength(1);
    answers.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    // Only the latest of the changes made meanwhile.
    expect(sent().map((request) => (request as { codePanes: { id: string }[] }).codePanes[0].id)).toEqual(["a", "c"]);
  });

  it("sends at most the 64 panes the centre takes", async () => {
    reporter.report(shown(Array.from({ length: 70 }, (_, n) => `p${n}`)));
    await vi.advanceTimersByTimeAsync(0);
    expect((sent()[0] as { codePanes: unknown[] }).codePanes).toHaveLength(64);
  });
});
