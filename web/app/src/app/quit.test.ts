import { describe, expect, it } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { answerQuitAnnouncements, kPrepareQuitEvent } from "./quit";

describe("quit announcements", () => {
  it("answers each announcement with its token until stopped", async () => {
    const bridge = new FakeBridge().on("app_quit_ready", () => null);
    const stop = await answerQuitAnnouncements(new CommandClient(bridge));
    const token = "6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40";
    bridge.emit(kPrepareQuitEvent, { schemaVersion: 1, token, intent: "detach" });
    bridge.emit(kPrepareQuitEvent, { schemaVersion: 1 });
    await Promise.resolve();
    expect(bridge.callsOf("app_quit_ready")).toEqual([
      { command: "app_quit_ready", args: { request: { schemaVersion: 1, token } } },
    ]);
    await stop();
    bridge.emit(kPrepareQuitEvent, { schemaVersion: 1, token });
    expect(bridge.callsOf("app_quit_ready")).toHaveLength(1);
  });
});
