import { describe, expect, it } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { type RestoreSummary, loadRestoreSummary, restoreSentence } from "./restore_summary";

const summary = (reason: RestoreSummary["reason"], sessionsEnded = false, agentsKeptRunning = 0): RestoreSummary => ({
  schemaVersion: 2,
  reason,
  sessionsEnded,
  agentsKeptRunning,
});

describe("the restore summary", () => {
  it.each([
    [summary({ kind: "quit" }, false, 3), "Velmora was quit last time. 3 agents kept running."],
    [summary({ kind: "quit" }, false, 1), "Velmora was quit last time. 1 agent kept running."],
    [summary({ kind: "quit" }, true), "Velmora was quit last time. Its terminal sessions were ended."],
    [summary({ kind: "update", from: "0.3.3", to: "0.3.4" }), "Velmora was updated from 0.3.3 to 0.3.4."],
    [summary({ kind: "reboot" }, false, 2), "Velmora was quit and the computer has restarted since. 2 agents kept running."],
    [summary({ kind: "unclean" }), "Velmora found no clean end of its last run."],
  ])("tells why the application last ended: %o", (given, said) => {
    expect(restoreSentence(given)).toBe(said);
  });

  it.each([
    ["a first start", { ...summary({ kind: "unclean" }), firstStart: true }],
    ["a plain quit", summary({ kind: "quit" })],
    ["a plain quit and a restart of the computer", summary({ kind: "reboot" })],
  ])("tells nothing after %s", (_, given) => {
    expect(restoreSentence(given)).toBeNull();
  });

  it("is asked for once, with the version the core serves, and read as the core writes it", async () => {
    const bridge = new FakeBridge().on("get_restore_summary", () => ({
      schemaVersion: 2,
      reason: { kind: "update", from: "0.3.3", to: "0.3.4" },
      sessionsEnded: false,
      agentsKeptRunning: 0,
      interruptedTaskAttempts: null,
    }));
    const client = new CommandClient(bridge);
    const [first, second] = await Promise.all([loadRestoreSummary(client), loadRestoreSummary(client)]);
    expect(first).toEqual(second);
    expect(first?.reason).toEqual({ kind: "update", from: "0.3.3", to: "0.3.4" });
    expect(bridge.callsOf("get_restore_summary")).toEqual([
      { command: "get_restore_summary", args: { request: { supportedSchemaVersion: 2 } } },
    ]);
  });
});
