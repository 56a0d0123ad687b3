// The order of the chat history: pinned chats on top, then the most recently
// changed first; ties keep a stable order by id.

import type { ChatSummary } from "./chat_types";

export function orderHistory(summaries: readonly ChatSummary[]): ChatSummary[] {
  return [...summaries].sort((a, b) => {
    if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
    if (a.updatedAtUnixMs !== b.updatedAtUnixMs) return b.updatedAtUnixMs - a.updatedAtUnixMs;
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  });
}

// The whole days left before an archived chat is purged, never below 0.
export function daysLeft(expiresAtUnixMs: number, nowMs: number): number {
  return Math.max(0, Math.ceil((expiresAtUnixMs - nowMs) / 86_400_000));
}
