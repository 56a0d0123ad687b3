import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { key, settledAfter } from "../../test/timers";
import { afterTurnRead, beforeTurnRead, kKeyQuietMs, kLongestKeyHoldMs, kUnseenReadEveryMs, showTurnsOf } from "./turn_pace";

describe("the pace of an Agent turn's reads", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("reads a turn no chat shows every so often, at once when its chat opens, and its first read at once", async () => {
    expect(await settledAfter(beforeTurnRead("first", 0), 0)).toBe(true);

    const unseen = beforeTurnRead("unseen", 7);
    expect(await settledAfter(unseen, kUnseenReadEveryMs - 10)).toBe(false);
    expect(await settledAfter(unseen, 10)).toBe(true);

    const opened = beforeTurnRead("opened", 7);
    expect(await settledAfter(opened, 50)).toBe(false);
    const hide = showTurnsOf("opened");
    expect(await settledAfter(opened, 0)).toBe(true);
    // While it shows, the next read waits for a frame only.
    expect(await settledAfter(beforeTurnRead("opened", 8), 40)).toBe(true);
    hide();
    expect(await settledAfter(beforeTurnRead("opened", 9), 40)).toBe(false);
  });

  it("holds reads and replies just after a key, and no longer than the cap while keys go on", async () => {
    await beforeTurnRead("keys", 0);
    key();
    const reply = afterTurnRead();
    expect(await settledAfter(reply, kKeyQuietMs - 5)).toBe(false);
    expect(await settledAfter(reply, 10)).toBe(true);
    expect(await settledAfter(afterTurnRead(), 0)).toBe(true);

    // A key every 30 ms: the reply still goes in after the cap.
    key();
    const held = afterTurnRead();
    let waited = 0;
    let settled = false;
    void held.then(() => (settled = true));
    while (!settled && waited < 1000) {
      await vi.advanceTimersByTimeAsync(30);
      waited += 30;
      key();
    }
    expect(settled).toBe(true);
    expect(waited).toBeGreaterThanOrEqual(kLongestKeyHoldMs - 30);
    expect(waited).toBeLessThanOrEqual(kLongestKeyHoldMs + 30);
  });
});
