import { describe, expect, it } from "vitest";

import { searchHitIndex } from "./search_hit";

const items = [
  { kind: "user", text: "How do PLUMS grow?" },
  { kind: "assistant", text: "Plums grow on trees." },
  { kind: "command", text: "plums --count" },
  { kind: "user", text: "And pears?" },
  { kind: "reasoning", text: "pears and plums" },
];

describe("the item a search hit came from", () => {
  it.each([
    ["plums", 1],
    ["  Pears  ", 3],
    ["apples pears", 3],
    ["how", 0],
    ["apples", null],
    ["   ", null],
  ] as const)("for %j is item %s", (query, index) => {
    expect(searchHitIndex(items, query)).toBe(index);
  });
});
