import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Each case loads the module afresh: its holds are the page's.
async function fresh() {
  vi.resetModules();
  return import("./warmup_hold");
}

describe("warm-up holds", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("runs a step at once while nothing holds the warm-ups", async () => {
    const { whenWarmupsFree } = await fresh();
    const step = vi.fn();
    whenWarmupsFree(step);
    expect(step).toHaveBeenCalledOnce();
  });

  it("keeps steps until every hold has ended and the frame after it is painted", async () => {
    const { holdWarmups, whenWarmupsFree } = await fresh();
    const first = holdWarmups();
    const second = holdWarmups();
    const steps = [vi.fn(), vi.fn()];
    for (const step of steps) whenWarmupsFree(step);
    first();
    first();
    await vi.advanceTimersByTimeAsync(100);
    expect(steps[0]).not.toHaveBeenCalled();
    second();
    expect(steps[0]).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(100);
    for (const step of steps) expect(step).toHaveBeenCalledOnce();
    const later = vi.fn();
    whenWarmupsFree(later);
    expect(later).toHaveBeenCalledOnce();
  });

  it("lets go of a hold that is never ended after a while", async () => {
    const { holdWarmups, whenWarmupsFree } = await fresh();
    const ended = holdWarmups();
    const step = vi.fn();
    whenWarmupsFree(step);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(step).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(step).toHaveBeenCalledOnce();
    // Its late end lets go of nothing held since.
    const next = holdWarmups();
    const waiting = vi.fn();
    whenWarmupsFree(waiting);
    ended();
    await vi.advanceTimersByTimeAsync(100);
    expect(waiting).not.toHaveBeenCalled();
    next();
    await vi.advanceTimersByTimeAsync(100);
    expect(waiting).toHaveBeenCalledOnce();
  });
});
