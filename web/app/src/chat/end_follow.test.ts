import { describe, expect, it } from "vitest";

import { keepsToEnd } from "./end_follow";

// A scroller 600 px tall over 10,000 px of transcript, its top at `top`.
const scroller = (top: number, height = 10_000) =>
  ({ scrollTop: top, scrollHeight: height, clientHeight: 600 }) as unknown as HTMLElement;

describe("a view that keeps to the transcript's end", () => {
  it.each([
    ["scrolled to the end", scroller(9_400), 4_000, false, true],
    ["scrolled up to within the slack of the end", scroller(9_360), 9_400, true, true],
    ["scrolled up away from the end", scroller(120), 9_400, true, false],
    // The view's jump to the end, told after the reply grew by 500 px.
    ["told a jump down once the reply had grown below it", scroller(9_400, 10_500), 8_000, true, true],
    ["with its top where it was while the reply grew", scroller(9_400, 10_500), 9_400, true, true],
    ["scrolled down, short of the end, after the user had left it", scroller(5_000), 120, false, false],
    ["scrolled up a pixel's fraction", scroller(8_999.5), 9_000, true, true],
  ])("%s", (_, element, from, kept, keeps) => {
    expect(keepsToEnd(element, from, kept)).toBe(keeps);
  });
});
