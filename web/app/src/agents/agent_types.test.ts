import { describe, expect, it } from "vitest";

import {
  type AgentActivity,
  type AgentChatSummary,
  type ArrangedAgent,
  characterCount,
  dropIndex,
  memoryEntries,
  memoryText,
  moveTo,
  orderTabs,
  sameActivity,
  sameArrangement,
  stepIndex,
} from "./agent_types";

const agent = (id: string, pinned: boolean): ArrangedAgent => ({
  id, name: id, engine: "claude-code", purpose: "", createdAtUnixMs: 0, pinned, order: 0,
});
// P is pinned; A, B and C are not.
const rail = [agent("P", true), agent("A", false), agent("B", false), agent("C", false)];

describe("moving an Agent within its group", () => {
  it.each([
    // moved, over, after, expected place in the group without the moved one
    ["C", "A", false, 0],
    ["A", "C", true, 2],
    ["A", "B", true, 1],
    ["C", "B", false, 1],
    // Dropping where it already is, on itself or on the other group moves nothing.
    ["A", "B", false, null],
    ["B", "B", true, null],
    ["A", "P", false, null],
  ] as const)("%s dropped %s %s", (moved, over, after, expected) => {
    expect(dropIndex(rail, moved, over, after)).toBe(expected);
  });

  it("steps by one and stops at the ends of the group", () => {
    expect(stepIndex(rail, "A", -1)).toBeNull();
    expect(stepIndex(rail, "A", 1)).toBe(1);
    expect(stepIndex(rail, "C", 1)).toBeNull();
    expect(stepIndex(rail, "P", 1)).toBeNull();
  });
});

describe("an unchanged arrangement", () => {
  const copy = () => rail.map((a) => ({ ...a }));
  it.each([
    ["a copy", copy(), true],
    ["another order", [rail[0]!, rail[2]!, rail[1]!, rail[3]!], false],
    ["one Agent fewer", rail.slice(0, 3), false],
    ["a pin", copy().map((a) => (a.id === "C" ? { ...a, pinned: true } : a)), false],
    ["a new name", copy().map((a) => (a.id === "A" ? { ...a, name: "Scout" } : a)), false],
    ["an avatar", copy().map((a) => (a.id === "B" ? { ...a, avatar: { form: "hex", swatch: 1, eyes: "dot" } } : a)), false],
  ] as const)("is told from %s", (_, other, same) => {
    expect(sameArrangement(rail, other as ArrangedAgent[])).toBe(same);
  });

  it("compares avatars by their members", () => {
    const withAvatar = (swatch: number) => [{ ...rail[0]!, avatar: { form: "hex" as const, swatch, eyes: "dot" as const } }];
    expect(sameArrangement(withAvatar(1), withAvatar(1))).toBe(true);
    expect(sameArrangement(withAvatar(1), withAvatar(2))).toBe(false);
  });
});

describe("an unchanged reading of the rail's activity", () => {
  const seen = [
    { agentId: "A", needsYou: false, runningCount: 1, line: "Writing tests" },
    { agentId: "B", needsYou: true, runningCount: 0 },
  ];
  it.each([
    ["a copy", seen.map((entry) => ({ ...entry })), true],
    ["a new line", [{ ...seen[0]!, line: "Reading" }, seen[1]!], false],
    ["a line gone", [{ agentId: "A", needsYou: false, runningCount: 1 }, seen[1]!], false],
    ["one more running", [{ ...seen[0]!, runningCount: 2 }, seen[1]!], false],
    ["an Agent no longer waiting", [seen[0]!, { ...seen[1]!, needsYou: false }], false],
    ["one Agent fewer", [seen[0]!], false],
  ] as const)("is told from %s", (_, other, same) => {
    expect(sameActivity(seen, other as AgentActivity[])).toBe(same);
  });
});

describe("the tab strip's order", () => {
  const tab = (id: string, createdAtUnixMs: number, tabOrder?: number) =>
    ({ id, createdAtUnixMs, ...(tabOrder === undefined ? {} : { tabOrder }) }) as AgentChatSummary;

  it("puts placed tabs first by position, then the others oldest first", () => {
    const order = orderTabs([tab("new", 30), tab("second", 10, 1), tab("old", 5), tab("first", 20, 0)]);
    expect(order.map((t) => t.id)).toEqual(["first", "second", "old", "new"]);
  });

  it("moves one id to a place", () => {
    expect(moveTo(["a", "b", "c"], "a", 2)).toEqual(["b", "c", "a"]);
    expect(moveTo(["a", "b", "c"], "c", 0)).toEqual(["c", "a", "b"]);
  });
});

describe("memory entries", () => {
  it("splits at the separator line, trims and drops empty entries", () => {
    expect(memoryEntries("  first \n§\n\n§\nsecond\nline two ")).toEqual(["first", "second\nline two"]);
    expect(memoryEntries("  \n ")).toEqual([]);
  });

  it("reads a file without separators line by line and writes it back joined", () => {
    const entries = memoryEntries("- likes tea\n- ships on Fridays\n");
    expect(entries).toEqual(["- likes tea", "- ships on Fridays"]);
    expect(memoryText(entries)).toBe("- likes tea\n§\n- ships on Fridays");
  });

  it("counts characters as the user sees them", () => {
    expect(characterCount("e\u0301👍🏽")).toBe(2);
  });
});
