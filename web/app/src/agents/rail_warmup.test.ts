import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Each case loads the module afresh: the outline is laid out once per page.
async function fresh() {
  vi.resetModules();
  return import("./rail_warmup");
}

const outlines = () => document.querySelectorAll(".vz-agents-rail-warmup");
const frames = (count: number) =>
  new Promise<void>((done) => {
    const step = (left: number) => {
      if (left === 0) done();
      else requestAnimationFrame(() => setTimeout(() => step(left - 1), 0));
    };
    step(count);
  });

describe("the rail's outline laid out before the Agents screen first shows", () => {
  let seen: Element[];
  let watch: MutationObserver;
  beforeEach(() => {
    seen = [];
    watch = new MutationObserver(() => {
      for (const outline of outlines()) if (!seen.includes(outline)) seen.push(outline);
    });
    watch.observe(document.body, { subtree: true, childList: true });
  });
  afterEach(() => watch.disconnect());

  it("shows once, out of reach, and goes a frame later", async () => {
    const { warmRail } = await fresh();
    warmRail();
    warmRail();
    await frames(4);
    expect(seen).toHaveLength(1);
    expect(seen[0]!.getAttribute("aria-hidden")).toBe("true");
    expect((seen[0] as HTMLElement).inert).toBe(true);
    expect(seen[0]!.querySelector('[aria-label], [role="tab"]')).toBeNull();
    expect(outlines()).toHaveLength(0);
  });

  it("is left out once the screen itself has shown", async () => {
    const { markRailWarm, warmRail } = await fresh();
    warmRail();
    markRailWarm();
    await frames(4);
    expect(seen).toHaveLength(0);
  });
});
