import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { PresenceFollower, kPresenceCadenceMs } from "./presence";

const view = (level: string, extra: object = {}) => ({
  schemaVersion: 1,
  level,
  status: level === "off" ? "off" : "connected",
  configured: true,
  readOnly: false,
  details: null,
  state: null,
  ...extra,
});

describe("the presence cycle", () => {
  let level: string;
  let configured: boolean;
  let bridge: FakeBridge;
  let follower: PresenceFollower;
  beforeEach(() => {
    vi.useFakeTimers();
    level = "general";
    configured = true;
    bridge = new FakeBridge()
      .on("discord_presence_status", () => view(level, { configured }))
      .on("sync_discord_presence", () => view(level, { configured }))
      .on("set_discord_presence", (args) => {
        level = (args as { request: { level: string } }).request.level;
        return view(level, { configured });
      });
    follower = new PresenceFollower(new CommandClient(bridge));
    follower.activity = () => ({ mode: "code", workspaceId: "0190c4f2-5a3b-7c1d-8e9f-0000000000a1", agentId: "x" });
  });
  afterEach(() => {
    follower.stop();
    vi.useRealTimers();
  });
  const count = (command: string) => bridge.callsOf(command).length;

  it("reads the status and syncs what is in view every 15 s while presence is on", async () => {
    follower.start();
    await vi.advanceTimersByTimeAsync(0);
    expect([count("discord_presence_status"), count("sync_discord_presence")]).toEqual([1, 1]);
    expect(bridge.callsOf("sync_discord_presence")[0]!.args).toEqual({
      request: {
        schemaVersion: 1,
        activity: { mode: "code", workspaceId: "0190c4f2-5a3b-7c1d-8e9f-0000000000a1", agentId: null, runningAgents: 0, openTerminals: 0 },
      },
    });
    await vi.advanceTimersByTimeAsync(kPresenceCadenceMs - 1);
    expect(count("sync_discord_presence")).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect([count("discord_presence_status"), count("sync_discord_presence")]).toEqual([2, 2]);
  });

  it.each([
    ["the level is off", () => (level = "off")],
    ["the build has no Discord application", () => (configured = false)],
  ])("stops when %s, and runs again at once after a level change", async (_, turnOff) => {
    follower.start();
    await vi.advanceTimersByTimeAsync(0);
    turnOff();
    await vi.advanceTimersByTimeAsync(kPresenceCadenceMs);
    await vi.advanceTimersByTimeAsync(kPresenceCadenceMs * 3);
    expect([count("discord_presence_status"), count("sync_discord_presence")]).toEqual([2, 1]);
    configured = true;
    await follower.setLevel("detailed");
    await vi.advanceTimersByTimeAsync(0);
    expect([count("discord_presence_status"), count("sync_discord_presence")]).toEqual([3, 2]);
  });

  it("asks again after a status it could not read (signed out), and syncs once it reads", async () => {
    let signedIn = false;
    bridge.on("discord_presence_status", () => {
      if (!signedIn) throw "Discord presence could not be updated. Try again.";
      return view(level);
    });
    follower.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(follower.current()).toMatchObject({ ok: false });
    await vi.advanceTimersByTimeAsync(kPresenceCadenceMs);
    expect([count("discord_presence_status"), count("sync_discord_presence")]).toEqual([2, 0]);
    signedIn = true;
    // A sign-in starts the cycle again at once.
    follower.start();
    await vi.advanceTimersByTimeAsync(0);
    expect([count("discord_presence_status"), count("sync_discord_presence")]).toEqual([3, 1]);
    expect(follower.current()).toMatchObject({ ok: true, value: { status: "connected" } });
  });
});
