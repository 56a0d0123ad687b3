import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { type AuthSnapshot, SessionWatch, kSignInPollMs } from "./session";

const snapshot = (revision: number, kind: string, more: object = {}) =>
  ({ schemaVersion: 2, revision, phase: { kind }, canReopenBrowser: false, ...more }) as unknown as AuthSnapshot;

afterEach(() => vi.useRealTimers());

describe("the window's session", () => {
  it("counts each sign-in and sign-out, not a snapshot that only moves or arrives late", () => {
    const bridge = new FakeBridge({ telemetry_identity: () => ({}) });
    const watch = new SessionWatch(new CommandClient(bridge));
    const seen: number[] = [];
    for (const next of [
      snapshot(1, "signedOut"),
      snapshot(2, "signedOut", { problem: { code: "x", message: "No." } }),
      snapshot(4, "signedIn"),
      snapshot(3, "signedOut"),
      snapshot(5, "signedIn"),
      snapshot(6, "signedOut"),
      snapshot(7, "signedIn", { local: true }),
    ]) {
      watch.take(next);
      seen.push(watch.current().changes);
    }
    expect(seen).toEqual([0, 0, 1, 1, 1, 2, 2]);
    expect(watch.current().snapshot?.revision).toBe(7);
    expect(bridge.callsOf("telemetry_identity")).toHaveLength(2);
  });

  it("follows a sign-in begun anywhere until it ends, then stops asking", async () => {
    vi.useFakeTimers();
    const answers = [snapshot(2, "signingIn"), snapshot(3, "signedIn")];
    const bridge = new FakeBridge({ auth_snapshot: () => answers.shift() ?? snapshot(3, "signedIn"), telemetry_identity: () => ({}) });
    const watch = new SessionWatch(new CommandClient(bridge));
    watch.take(snapshot(0, "signedOut"));
    watch.taking({ ok: true, value: snapshot(1, "signingIn") });
    await vi.advanceTimersByTimeAsync(kSignInPollMs * 2);
    expect(watch.current()).toMatchObject({ changes: 1, snapshot: { revision: 3 } });
    const asked = bridge.callsOf("auth_snapshot").length;
    await vi.advanceTimersByTimeAsync(kSignInPollMs * 4);
    expect(bridge.callsOf("auth_snapshot")).toHaveLength(asked);
  });
});
