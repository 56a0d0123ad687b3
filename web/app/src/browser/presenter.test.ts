import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { type Placement, Presenter } from "./presenter";

const kFrameMs = 1000 / 60;

// A display's frame clock on fake timers: every 1/60 s, the callbacks asked
// for since the last frame run.
// (Frame n falls on the millisecond nearest n/60 s: the fake clock counts
// whole milliseconds.) `shown` counts the frames that ran a callback.
function frames(shown = { count: 0 }): (callback: () => void) => void {
  let queued: (() => void)[] = [];
  let frame = 0;
  const start = Date.now();
  const tick = () => {
    frame += 1;
    const due = queued;
    queued = [];
    if (due.length > 0) shown.count += 1;
    for (const callback of due) callback();
    setTimeout(tick, start + Math.round((frame + 1) * kFrameMs) - Date.now());
  };
  setTimeout(tick, Math.round(kFrameMs));
  return (callback) => {
    queued.push(callback);
  };
}

const at = (x: number, visible = true): Placement => ({ bounds: { x, y: 40, width: 600 - x, height: 400, zoom: 1 }, visible });

describe("the presenter", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends at most one placement per frame during a one-second drag, and the last one last", async () => {
    const sent: Placement[] = [];
    const shown = { count: 0 };
    const presenter = new Presenter(async (placement) => {
      sent.push(placement);
      return true;
    }, frames(shown));
    // A pointer event every 4 ms for a second.
    for (let ms = 0; ms < 1000; ms += 4) {
      presenter.place(at(ms / 4));
      await vi.advanceTimersByTimeAsync(4);
    }
    expect(sent.length).toBeGreaterThan(30);
    expect(sent.length).toBeLessThanOrEqual(shown.count);
    expect(sent.length).toBeLessThanOrEqual(60);
    await vi.advanceTimersByTimeAsync(100);
    expect(sent.at(-1)).toEqual(at(249));
  });

  it("holds back while a call is out and then sends only the newest", async () => {
    const answers: (() => void)[] = [];
    const sent: number[] = [];
    const presenter = new Presenter((placement) => {
      sent.push(placement.bounds.x);
      return new Promise((resolve) => answers.push(() => resolve(true)));
    }, frames());
    presenter.place(at(1));
    await vi.advanceTimersByTimeAsync(kFrameMs + 1);
    presenter.place(at(2));
    presenter.place(at(3));
    await vi.advanceTimersByTimeAsync(10 * kFrameMs);
    expect(sent).toEqual([1]);
    answers.shift()!();
    await vi.advanceTimersByTimeAsync(2 * kFrameMs + 1);
    expect(sent).toEqual([1, 3]);
  });

  it("does not send a placement equal to the last one, unless told to forget it", async () => {
    const sent: Placement[] = [];
    const presenter = new Presenter(async (placement) => {
      sent.push(placement);
      return true;
    }, frames());
    presenter.place(at(5));
    await vi.advanceTimersByTimeAsync(kFrameMs + 1);
    presenter.place(at(5));
    await vi.advanceTimersByTimeAsync(kFrameMs + 1);
    expect(sent).toHaveLength(1);
    presenter.place(at(5, false));
    await vi.advanceTimersByTimeAsync(kFrameMs + 1);
    expect(sent.at(-1)?.visible).toBe(false);
    presenter.reset();
    await vi.advanceTimersByTimeAsync(kFrameMs + 1);
    expect(sent).toHaveLength(3);
  });

  it("sends again a placement the core refused, at the next change", async () => {
    let refuse = true;
    const sent: number[] = [];
    const presenter = new Presenter(async (placement) => {
      sent.push(placement.bounds.x);
      return !refuse;
    }, frames());
    presenter.place(at(7));
    await vi.advanceTimersByTimeAsync(kFrameMs + 1);
    refuse = false;
    presenter.place(at(7));
    await vi.advanceTimersByTimeAsync(kFrameMs + 1);
    expect(sent).toEqual([7, 7]);
  });

  it("sends nothing once stopped", async () => {
    const send = vi.fn(async () => true);
    const presenter = new Presenter(send, frames());
    presenter.place(at(1));
    presenter.stop();
    await vi.advanceTimersByTimeAsync(5 * kFrameMs);
    expect(send).not.toHaveBeenCalled();
  });
});
