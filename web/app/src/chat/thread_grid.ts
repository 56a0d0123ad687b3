import type { ReplyOf } from "@vz/commands";

// The chats shown side by side: one to six, one of them focused. The core
// keeps the arrangement as a small document; this is its model.

export const kGridMax = 6;

export interface ThreadGrid {
  threadIds: string[];
  focused: string | null;
}

export const emptyGrid: ThreadGrid = { threadIds: [], focused: null };

// Shows `id` in the focused pane (or focuses it where it already shows).
export function openInGrid(grid: ThreadGrid, id: string): ThreadGrid {
  if (grid.threadIds.includes(id)) return { ...grid, focused: id };
  if (grid.focused === null) return { threadIds: [...grid.threadIds, id], focused: id };
  return { threadIds: grid.threadIds.map((t) => (t === grid.focused ? id : t)), focused: id };
}

// Adds `id` as a new pane beside the others; a full grid stays as it is.
export function openBeside(grid: ThreadGrid, id: string): ThreadGrid {
  if (grid.threadIds.includes(id)) return { ...grid, focused: id };
  if (grid.threadIds.length >= kGridMax) return grid;
  return { threadIds: [...grid.threadIds, id], focused: id };
}

// Removes `id`; the focus moves to its neighbour.
export function closeInGrid(grid: ThreadGrid, id: string): ThreadGrid {
  const at = grid.threadIds.indexOf(id);
  if (at < 0) return grid;
  const threadIds = grid.threadIds.filter((t) => t !== id);
  const focused = grid.focused === id ? (threadIds[Math.min(at, threadIds.length - 1)] ?? null) : grid.focused;
  return { threadIds, focused };
}

// The stored document of a grid, or null for an empty one (which is not
// stored: the document needs at least one chat).
export function gridDocument(grid: ThreadGrid) {
  if (grid.threadIds.length === 0 || grid.focused === null) return null;
  return { schemaVersion: 1, threadIds: grid.threadIds, focusedThreadId: grid.focused };
}

// The grid of a `load_thread_grid` reply, or null when it holds none. The
// core checked the document; a focus that is not shown falls back to the
// first chat.
export function gridOfReply(reply: ReplyOf<"load_thread_grid">): ThreadGrid | null {
  const grid = reply.grid;
  if (!grid) return null;
  const threadIds = grid.threadIds.slice(0, kGridMax);
  if (threadIds.length === 0) return null;
  return { threadIds, focused: threadIds.includes(grid.focusedThreadId) ? grid.focusedThreadId : threadIds[0]! };
}
