import { describe, expect, it } from "vitest";

import {
  type Change,
  type PaneNode,
  type WorkspaceLayout,
  activeTab,
  addTab,
  closeLeaf,
  closeTab,
  countNodes,
  emptyLayout,
  kMaxDepth,
  kMaxNodes,
  kMaxTabs,
  kMinRatio,
  layoutIsValid,
  leavesOf,
  moveDivider,
  replaceSession,
  splitLeaf,
  terminalLeaf,
} from "./pane_tree";

const kWorkspace = "0190c4f2-5a3b-7c1d-8e9f-000000000001";

function ok(change: Change): WorkspaceLayout {
  if (!change.ok) throw new Error(`refused: ${change.refusal}`);
  expect(layoutIsValid(change.layout)).toBe(true);
  return change.layout;
}

function refusal(change: Change): string {
  if (change.ok) throw new Error("the change was made");
  return change.refusal;
}

function oneTab(): WorkspaceLayout {
  return ok(addTab(emptyLayout(kWorkspace)));
}

const root = (layout: WorkspaceLayout): PaneNode => activeTab(layout)!.root;
const focused = (layout: WorkspaceLayout) => activeTab(layout)!.focusedLeafId;

// The shape of a tree: leaves as "L", splits as their axis letter and
// children, ratios rounded to two places.
function shape(node: PaneNode): unknown {
  if (node.type === "leaf") return "L";
  return { [node.axis[0]]: node.children.map(shape), r: node.ratios.map((r) => Math.round(r * 100) / 100) };
}

describe("splitting", () => {
  it("turns a leaf into a split and then adds siblings along the same axis", () => {
    let layout = oneTab();
    const first = focused(layout);
    layout = ok(splitLeaf(layout, first, "horizontal"));
    expect(shape(root(layout))).toEqual({ h: ["L", "L"], r: [0.5, 0.5] });
    layout = ok(splitLeaf(layout, first, "horizontal"));
    expect(shape(root(layout))).toEqual({ h: ["L", "L", "L"], r: [0.25, 0.25, 0.5] });
    layout = ok(splitLeaf(layout, focused(layout), "vertical"));
    expect(shape(root(layout))).toEqual({ h: ["L", { v: ["L", "L"], r: [0.5, 0.5] }, "L"], r: [0.25, 0.25, 0.5] });
    // The new pane takes the focus, and every session is its own.
    const sessions = leavesOf(root(layout)).map((leaf) => (leaf.occupant as { sessionId: string }).sessionId);
    expect(new Set(sessions).size).toBe(4);
    expect(focused(layout)).toBe(leavesOf(root(layout))[2].id);
  });

  it("stops at the node limit of a tab", () => {
    let layout = oneTab();
    while (countNodes(root(layout)) + 1 <= kMaxNodes) {
      const next = splitLeaf(layout, focused(layout), "horizontal");
      if (!next.ok) break;
      layout = ok(next);
    }
    // One split of n leaves: n + 1 nodes.
    expect(countNodes(root(layout))).toBe(kMaxNodes);
    expect(refusal(splitLeaf(layout, focused(layout), "horizontal"))).toBe("tooManyPanes");
  });

  it("stops at the depth limit", () => {
    let layout = oneTab();
    for (let depth = 1; depth <= kMaxDepth; depth++) {
      layout = ok(splitLeaf(layout, focused(layout), depth % 2 === 0 ? "horizontal" : "vertical"));
    }
    // The focused leaf now lies at the deepest depth the core accepts.
    expect(refusal(splitLeaf(layout, focused(layout), kMaxDepth % 2 === 0 ? "vertical" : "horizontal"))).toBe("tooDeep");
    // Along the axis of its own split it can still gain a sibling.
    const sameAxis = kMaxDepth % 2 === 0 ? "horizontal" : "vertical";
    expect(splitLeaf(layout, focused(layout), sameAxis).ok).toBe(true);
  });

  it("refuses a leaf that is not there", () => {
    expect(refusal(splitLeaf(oneTab(), "no-such-leaf", "vertical"))).toBe("notFound");
  });
});

describe("closing", () => {
  it.each([
    {
      name: "gives the closed share to the others in proportion",
      build: (l: WorkspaceLayout) => [l, "horizontal", "horizontal"] as const,
      closeAt: 1,
      expected: { h: ["L", "L"], r: [0.67, 0.33] },
    },
    {
      name: "replaces a split left with one child by that child, merging equal axes",
      build: (l: WorkspaceLayout) => [l, "horizontal", "vertical"] as const,
      closeAt: 1,
      expected: { h: ["L", "L"], r: [0.5, 0.5] },
    },
  ])("$name", ({ build, closeAt, expected }) => {
    const [start, axis1, axis2] = build(oneTab());
    let layout = ok(splitLeaf(start, focused(start), axis1));
    layout = ok(splitLeaf(layout, focused(layout), axis2));
    const target = leavesOf(root(layout))[closeAt].id;
    layout = ok(closeLeaf(layout, target));
    expect(shape(root(layout))).toEqual(expected);
    expect(leavesOf(root(layout)).some((leaf) => leaf.id === focused(layout))).toBe(true);
  });

  it("merges a collapsed split into its parent of the same axis", () => {
    let layout = oneTab();
    layout = ok(splitLeaf(layout, focused(layout), "horizontal")); // h[A, B]
    layout = ok(splitLeaf(layout, focused(layout), "vertical")); // h[A, v[B, C]]
    layout = ok(splitLeaf(layout, focused(layout), "horizontal")); // h[A, v[B, h[C, D]]]
    const b = leavesOf(root(layout))[1].id;
    layout = ok(closeLeaf(layout, b)); // h[A, C, D]
    expect(shape(root(layout))).toEqual({ h: ["L", "L", "L"], r: [0.5, 0.25, 0.25] });
  });

  it("closes the tab with its last leaf and activates a neighbour", () => {
    let layout = ok(addTab(oneTab()));
    const [first, second] = layout.tabs;
    layout = ok(closeLeaf(layout, second.root.id));
    expect(layout.tabs.map((tab) => tab.id)).toEqual([first.id]);
    expect(layout.activeTabId).toBe(first.id);
    layout = ok(closeTab(layout, first.id));
    expect(layout).toEqual({ ...emptyLayout(kWorkspace) });
  });
});

describe("tabs and dividers", () => {
  it("holds at most the tab limit", () => {
    let layout = emptyLayout(kWorkspace);
    for (let i = 0; i < kMaxTabs; i++) layout = ok(addTab(layout));
    expect(refusal(addTab(layout))).toBe("tooManyTabs");
  });

  it.each([
    { delta: 0.1, expected: [0.6, 0.4] },
    { delta: -0.3, expected: [0.2, 0.8] },
    { delta: 2, expected: [1 - kMinRatio, kMinRatio] },
    { delta: -2, expected: [kMinRatio, 1 - kMinRatio] },
  ])("moves a divider by $delta within the least share", ({ delta, expected }) => {
    let layout = oneTab();
    layout = ok(splitLeaf(layout, focused(layout), "horizontal"));
    layout = ok(moveDivider(layout, root(layout).id, 0, delta));
    const split = root(layout);
    if (split.type !== "split") throw new Error("not a split");
    expect(split.ratios[0]).toBeCloseTo(expected[0]);
    expect(split.ratios[1]).toBeCloseTo(expected[1]);
  });

  it("gives a restarted pane its new session and keeps everything else", () => {
    const layout = oneTab();
    const leaf = leavesOf(root(layout))[0];
    const next = ok(replaceSession(layout, leaf.id, "0190c4f2-5a3b-7c1d-8e9f-0000000000ff"));
    expect(leavesOf(root(next))[0]).toEqual({ ...leaf, occupant: { kind: "terminal", sessionId: "0190c4f2-5a3b-7c1d-8e9f-0000000000ff" } });
  });
});

describe("checking a loaded layout", () => {
  const valid = oneTab();
  const tab = valid.tabs[0];
  const leaf = terminalLeaf();
  it.each<[string, WorkspaceLayout]>([
    ["an unknown schema", { ...valid, schemaVersion: 3 }],
    ["an active tab that is not there", { ...valid, activeTabId: "other" }],
    ["a focus outside the tab", { ...valid, tabs: [{ ...tab, focusedLeafId: "other" }] }],
    ["a tab title with a line break", { ...valid, tabs: [{ ...tab, title: "a\nb" }] }],
    [
      "ratios that do not add up to one",
      { ...valid, tabs: [{ ...tab, root: { type: "split", id: "s", axis: "vertical", children: [tab.root, leaf], ratios: [0.5, 0.6] } }] },
    ],
    [
      "one session in two leaves",
      {
        ...valid,
        tabs: [
          {
            ...tab,
            root: { type: "split", id: "s", axis: "vertical", children: [tab.root, { ...leaf, occupant: tab.root.type === "leaf" ? tab.root.occupant : leaf.occupant }], ratios: [0.5, 0.5] },
          },
        ],
      },
    ],
    ["tabs without an active tab", { ...valid, activeTabId: null }],
  ])("refuses %s", (_, layout) => {
    expect(layoutIsValid(layout)).toBe(false);
  });

  it("accepts occupants this window does not show", () => {
    const browser = { type: "leaf" as const, id: "b", occupant: { kind: "browser" as const, surfaceId: "surface-1" } };
    const layout = { ...valid, tabs: [{ ...tab, root: { type: "split" as const, id: "s", axis: "vertical" as const, children: [tab.root, browser], ratios: [0.5, 0.5] } }] };
    expect(layoutIsValid(layout)).toBe(true);
  });
});
