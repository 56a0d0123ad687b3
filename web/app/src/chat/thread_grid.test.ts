import { describe, expect, it } from "vitest";

import { closeInGrid, emptyGrid, gridDocument, gridOfReply, openBeside, openInGrid } from "./thread_grid";

describe("the thread grid", () => {
  it("opens a chat in the focused pane and beside it", () => {
    let grid = openInGrid(emptyGrid, "a");
    expect(grid).toEqual({ threadIds: ["a"], focused: "a" });
    grid = openBeside(grid, "b");
    expect(grid).toEqual({ threadIds: ["a", "b"], focused: "b" });
    grid = openInGrid(grid, "c");
    expect(grid).toEqual({ threadIds: ["a", "c"], focused: "c" });
    // A chat already shown is focused, not shown twice.
    expect(openInGrid(grid, "a")).toEqual({ threadIds: ["a", "c"], focused: "a" });
    expect(openBeside(grid, "a")).toEqual({ threadIds: ["a", "c"], focused: "a" });
  });

  it("holds at most six chats", () => {
    let grid = emptyGrid;
    for (const id of ["1", "2", "3", "4", "5", "6", "7"]) grid = openBeside(grid, id);
    expect(grid.threadIds).toEqual(["1", "2", "3", "4", "5", "6"]);
  });

  it.each([
    ["the focused one moves the focus to the next", "b", "b", { threadIds: ["a", "c"], focused: "c" }],
    ["the focused last one moves the focus back", "c", "c", { threadIds: ["a", "b"], focused: "b" }],
    ["another keeps the focus", "b", "a", { threadIds: ["b", "c"], focused: "b" }],
  ])("closing %s", (_, focused, id, expected) => {
    expect(closeInGrid({ threadIds: ["a", "b", "c"], focused }, id)).toEqual(expected);
  });

  it("stores nothing for an empty grid and reads back what it stored", () => {
    expect(gridDocument(emptyGrid)).toBeNull();
    const grid = { threadIds: ["a", "b"], focused: "b" };
    expect(gridOfReply({ grid: gridDocument(grid)!, recoveryNotices: [], readOnly: false })).toEqual(grid);
    expect(gridOfReply({ recoveryNotices: [], readOnly: false })).toBeNull();
    expect(gridOfReply({ grid: { schemaVersion: 1, threadIds: ["a"], focusedThreadId: "z" }, recoveryNotices: [], readOnly: false })).toEqual({
      threadIds: ["a"],
      focused: "a",
    });
  });
});
