import { render } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeAgents } from "../../test/fake_agents";
import { CommandClient } from "../bridge/command_client";

// Each case loads the modules afresh: the outline is laid out once per page.
async function fresh() {
  vi.resetModules();
  const { default: AgentsScreen } = await import("./AgentsScreen");
  return { AgentsScreen, ...(await import("./rail_warmup")) };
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

// Every piece of text the outline holds once complete: the rail's head, a
// row with its avatar, activity and pin, and the home.
const kTexts = [
  "New Agent",
  "Claude Code",
  "Needs you",
  "\u2605",
  "All Agents",
  "1,234 more Agents",
  "No workspaces yet.",
];

describe("the rail's outline laid out before the Agents screen first shows", () => {
  let seen: Element[];
  // What the outline held at each change to the page.
  let held: string[];
  let watch: MutationObserver;
  beforeEach(() => {
    seen = [];
    held = [];
    watch = new MutationObserver(() => {
      for (const outline of outlines()) {
        if (!seen.includes(outline)) seen.push(outline);
        if (held.at(-1) !== outline.textContent) held.push(outline.textContent ?? "");
      }
    });
    watch.observe(document.body, { subtree: true, childList: true });
  });
  afterEach(() => {
    watch.disconnect();
    vi.restoreAllMocks();
  });

  // Each piece then takes this long to lay out: longer than a frame's share
  // gives one piece a frame.
  const piecesTake = (ms: number) => {
    let now = 0;
    vi.spyOn(performance, "now").mockImplementation(() => (now += ms));
  };

  it("comes once, out of reach, a piece a frame while pieces are slow, and goes after the last", async () => {
    piecesTake(5);
    const { warmRail } = await fresh();
    warmRail();
    warmRail();
    await frames(12);
    expect(seen).toHaveLength(1);
    expect(seen[0]!.getAttribute("aria-hidden")).toBe("true");
    expect((seen[0] as HTMLElement).inert).toBe(true);
    expect(seen[0]!.querySelector('[aria-label], [role="tab"]')).toBeNull();
    // Piece by piece, not in one go.
    expect(held.length).toBeGreaterThanOrEqual(6);
    for (const text of kTexts) expect(held.at(-1)).toContain(text);
    expect(outlines()).toHaveLength(0);
  });

  it("lays quick pieces out together", async () => {
    piecesTake(0.1);
    const { warmRail } = await fresh();
    warmRail();
    await frames(4);
    expect(held).toHaveLength(1);
    for (const text of kTexts) expect(held[0]).toContain(text);
    expect(outlines()).toHaveLength(0);
  });

  it("is left out once the screen itself has shown", async () => {
    const { markRailWarm, warmRail } = await fresh();
    warmRail();
    markRailWarm();
    await frames(4);
    expect(seen).toHaveLength(0);
  });

  it("stops where it is once the screen is drawn meanwhile", async () => {
    piecesTake(5);
    const { markRailWarm, warmRail } = await fresh();
    warmRail();
    await frames(3);
    markRailWarm();
    // Gone at once: nothing looking for the screen's markup finds its copy.
    expect(outlines()).toHaveLength(0);
    await frames(4);
    expect(seen).toHaveLength(1);
    expect(held.at(-1)).not.toContain("No workspaces yet.");
    expect(outlines()).toHaveLength(0);
  });

  it("still comes when the screen was left before its first frame, and not once it was drawn", async () => {
    const { AgentsScreen, warmRail } = await fresh();
    const client = new CommandClient(new FakeAgents().bridge());
    const screen = () => createElement(AgentsScreen, { client, agents: [], workspaces: [] });
    // Shown and left at once: nothing of it was drawn.
    render(screen()).unmount();
    warmRail();
    await frames(4);
    expect(seen).toHaveLength(1);

    const again = await fresh();
    const shown = render(createElement(again.AgentsScreen, { client, agents: [], workspaces: [] }));
    await frames(2);
    shown.unmount();
    again.warmRail();
    await frames(4);
    expect(seen).toHaveLength(1);
  });
});
