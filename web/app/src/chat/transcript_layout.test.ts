import { describe, expect, it } from "vitest";

import { HeightEstimates, TranscriptLayout, kDefaultRowHeight } from "./transcript_layout";

const rows = (count: number, text = "x") => Array.from({ length: count }, (_, i) => ({ id: `r${i}`, kind: "user", text }));

describe("a long transcript's layout", () => {
  it("stacks measured and estimated heights and finds the rows of a range", () => {
    const layout = TranscriptLayout.of(rows(5), new Map([["r1", 100], ["r3", 10]]), new HeightEstimates());
    const d = kDefaultRowHeight;
    expect([0, 1, 2, 3, 4, 5].map((i) => layout.offsetOf(i))).toEqual([0, d, d + 100, 2 * d + 100, 2 * d + 110, 3 * d + 110]);
    expect(layout.total).toBe(3 * d + 110);
    expect.soft(layout.indexAt(0)).toBe(0);
    expect.soft(layout.indexAt(d)).toBe(1);
    expect.soft(layout.indexAt(d + 99)).toBe(1);
    expect.soft(layout.indexAt(1e9)).toBe(4);
    expect.soft(layout.indexAt(-5)).toBe(0);
    expect(layout.range(d + 50, 80, 0)).toEqual({ start: 1, end: 3 });
    expect(layout.range(d + 50, 80, 1000)).toEqual({ start: 0, end: 5 });
    expect(TranscriptLayout.of([], new Map(), new HeightEstimates()).range(0, 100, 100)).toEqual({ start: 0, end: 0 });
  });

  it.each([
    ["the view's top row keeps its place when rows above it are measured", 500, [["r0", 20], ["r5", 40]], 500 - 44 - 24],
    ["a row measured below the view's top moves nothing", 500, [["r20", 10]], 500],
    ["a view at the very top stays there", 0, [["r0", 300]], 0],
    ["the part of the top row above the view stays above it", 70, [["r0", 10]], 16],
  ] as const)("%s", (_, top, measurements, expected) => {
    const estimates = new HeightEstimates();
    const before = TranscriptLayout.of(rows(40), new Map(), estimates);
    const after = TranscriptLayout.of(rows(40), new Map(measurements), estimates);
    expect(after.anchoredTop(before, top)).toBe(expected);
  });

  it("estimates a row from the measured rows of its kind and length", () => {
    const estimates = new HeightEstimates();
    expect(estimates.estimate({ id: "a", kind: "assistant", text: "short" })).toBe(kDefaultRowHeight);
    estimates.note({ id: "a", kind: "assistant", text: "short" }, 30);
    estimates.note({ id: "b", kind: "assistant", text: "shore" }, 40);
    estimates.note({ id: "c", kind: "assistant", text: "x".repeat(1000) }, 400);
    expect(estimates.estimate({ id: "d", kind: "assistant", text: "shirt" })).toBe(35);
    expect(estimates.estimate({ id: "e", kind: "assistant", text: "y".repeat(1020) })).toBe(400);
    // No row of its length yet: the kind's mean.
    expect(estimates.estimate({ id: "f", kind: "assistant", text: "z".repeat(100) })).toBeCloseTo(470 / 3);
    expect(estimates.estimate({ id: "g", kind: "user", text: "short" })).toBe(kDefaultRowHeight);
  });
});
