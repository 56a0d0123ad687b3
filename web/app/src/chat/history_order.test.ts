import { describe, expect, it } from "vitest";

import type { ChatSummary } from "./chat_types";
import { daysLeft, orderHistory } from "./history_order";

function summary(id: string, updatedAtUnixMs: number, pinned = false): ChatSummary {
  return {
    id,
    placeCount: 0,
    title: id,
    provider: "claude",
    status: "idle",
    hasContent: true,
    pinned,
    createdAtUnixMs: 0,
    updatedAtUnixMs,
  };
}

describe("the chat history's order", () => {
  it("puts pinned chats on top, each group newest first", () => {
    const ordered = orderHistory([
      summary("old", 1),
      summary("pinned-old", 2, true),
      summary("new", 9),
      summary("pinned-new", 5, true),
      summary("mid", 4),
    ]);
    expect(ordered.map((s) => s.id)).toEqual(["pinned-new", "pinned-old", "new", "mid", "old"]);
  });

  it("keeps chats changed at the same moment in a stable order", () => {
    expect(orderHistory([summary("b", 3), summary("a", 3)]).map((s) => s.id)).toEqual(["a", "b"]);
  });
});

describe("days left on the archive shelf", () => {
  it.each([
    ["a whole day", 86_400_000, 1],
    ["part of a day counts as one", 1000, 1],
    ["thirty days", 30 * 86_400_000, 30],
    ["already due", -5000, 0],
  ])("%s", (_, delta, days) => {
    expect(daysLeft(1_000_000 + delta, 1_000_000)).toBe(days);
  });
});
