import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { key, settledAfter } from "../../test/timers";
import {
  NewsPace,
  beforeTurnRead,
  beforeTurnReplyTaken,
  kAfterKeyMs,
  kBackgroundReadMs,
  kKeyHoldCapMs,
  kNewsEveryMs,
  viewTurnsOf,
} from "./turn_reads";

describe("the pace of a chat turn's reads", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("reads a turn's first news at once, a chat on screen once a frame, and one no view shows now and then", async () => {
    expect(await settledAfter(beforeTurnRead("first", 0), 0)).toBe(true);

    const unseen = beforeTurnRead("unseen", 3);
    expect(await settledAfter(unseen, kBackgroundReadMs - 10)).toBe(false);
    expect(await settledAfter(unseen, 10)).toBe(true);

    // A view that opens wakes the read waiting for it.
    const opened = beforeTurnRead("opened", 3);
    expect(await settledAfter(opened, 20)).toBe(false);
    const close = viewTurnsOf("opened");
    expect(await settledAfter(opened, 0)).toBe(true);
    // On screen, a read waits for the next frame (about 16 ms) and no more.
    const onScreen = beforeTurnRead("opened", 4);
    expect(await settledAfter(onScreen, 1)).toBe(false);
    expect(await settledAfter(onScreen, 30)).toBe(true);
    // Two views of it, one closed: still on screen.
    const closeSecond = viewTurnsOf("opened");
    close();
    expect(await settledAfter(beforeTurnRead("opened", 5), 30)).toBe(true);
    closeSecond();
    expect(await settledAfter(beforeTurnRead("opened", 6), 30)).toBe(false);
  });

  it("reads a chat on screen even when no frame is drawn", async () => {
    const close = viewTurnsOf("hidden");
    vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    const read = beforeTurnRead("hidden", 2);
    expect(await settledAfter(read, kBackgroundReadMs - 10)).toBe(false);
    expect(await settledAfter(read, 10)).toBe(true);
    vi.mocked(window.requestAnimationFrame).mockRestore();
    close();
  });

  it("holds reads and replies just after a key, and keys in a row no longer than the cap", async () => {
    viewTurnsOf("keys");
    key();
    const reply = beforeTurnReplyTaken();
    expect(await settledAfter(reply, kAfterKeyMs - 5)).toBe(false);
    expect(await settledAfter(reply, 10)).toBe(true);
    expect(await settledAfter(beforeTurnReplyTaken(), 0)).toBe(true);
    key();
    expect(await settledAfter(beforeTurnRead("keys", 0), kAfterKeyMs - 5)).toBe(false);

    // A key every 20 ms: the reply goes in after the cap all the same.
    await vi.advanceTimersByTimeAsync(kKeyHoldCapMs);
    key();
    let settled = false;
    void beforeTurnReplyTaken().then(() => (settled = true));
    let waited = 0;
    while (!settled && waited < 1000) {
      await vi.advanceTimersByTimeAsync(20);
      waited += 20;
      key();
    }
    expect(waited).toBeGreaterThanOrEqual(kKeyHoldCapMs - 20);
    expect(waited).toBeLessThanOrEqual(kKeyHoldCapMs + 20);
  });
});

describe("the pace at which a chat on screen shows a turn's news", () => {
  beforeEach(async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    // Each test's clock starts again: it runs on past the keys of the tests before.
    await vi.advanceTimersByTimeAsync(5000);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("shows a turn's first news at once, then at most every other frame and the newest of it, and its end at once", async () => {
    const shown: string[] = [];
    const pace = new NewsPace<string>((news) => shown.push(news));
    pace.offer("first", false);
    expect(shown).toEqual(["first"]);
    pace.offer("second", false);
    pace.offer("third", false);
    // The next frame is too soon.
    await vi.advanceTimersByTimeAsync(17);
    expect(shown).toEqual(["first"]);
    await vi.advanceTimersByTimeAsync(kNewsEveryMs);
    expect(shown).toEqual(["first", "third"]);
    pace.offer("fourth", false);
    pace.offer("end", true);
    expect(shown).toEqual(["first", "third", "end"]);
    await vi.advanceTimersByTimeAsync(100);
    expect(shown).toEqual(["first", "third", "end"]);
  });

  it("holds news that came before a key until the key's echo is drawn, and keys in a row no longer than the cap", async () => {
    const shown: string[] = [];
    const pace = new NewsPace<string>((news) => shown.push(news));
    pace.offer("first", false);
    pace.offer("second", false);
    key();
    await vi.advanceTimersByTimeAsync(kAfterKeyMs - 10);
    expect(shown).toEqual(["first"]);
    await vi.advanceTimersByTimeAsync(30);
    expect(shown).toEqual(["first", "second"]);
    // A key every 20 ms: the news shows after the cap all the same.
    await vi.advanceTimersByTimeAsync(kNewsEveryMs);
    pace.offer("third", false);
    pace.offer("fourth", false);
    expect(shown).toEqual(["first", "second", "third"]);
    let waited = 0;
    while (shown.length < 4 && waited < 1000) {
      key();
      await vi.advanceTimersByTimeAsync(20);
      waited += 20;
    }
    expect(shown).toEqual(["first", "second", "third", "fourth"]);
    expect(waited).toBeGreaterThanOrEqual(kKeyHoldCapMs - 20);
    expect(waited).toBeLessThanOrEqual(kKeyHoldCapMs + 40);
    pace.stop();
  });
});
