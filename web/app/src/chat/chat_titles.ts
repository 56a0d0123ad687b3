// One title per chat wherever it shows (the header, the history, the chats
// running now, an Agent's tabs): the newest of what the window knows of the
// chat, in the same words as the button that starts one.

import { useEffect, useState } from "react";

import type { ChatCopies } from "./chat_copies";
import type { ChatRuns } from "./chat_runs";

export const kNewChatTitle = "New chat";

export interface TitleSource {
  title: string;
  titleOrigin?: string | null;
  updatedAtUnixMs: number;
}

// A chat still named by its placeholder is a new chat.
export function shownTitle(title: string, titleOrigin?: string | null): string {
  return titleOrigin === "placeholder" || title.trim() === "" ? kNewChatTitle : title;
}

// The newest source's title; on a tie the earlier source in the list wins,
// so callers list the fresher kinds (a turn in progress, a copy the core
// answered this window with) before a listing.
export function newestTitle(sources: readonly (TitleSource | null | undefined)[]): string | null {
  let best: TitleSource | null = null;
  for (const source of sources) {
    if (source && (best === null || source.updatedAtUnixMs > best.updatedAtUnixMs)) best = source;
  }
  return best === null ? null : shownTitle(best.title, best.titleOrigin);
}

// What the window knows of a chat's title besides a listing: its turn in
// progress, then the copy last answered.
export function knownTitleSources(runs: ChatRuns, copies: ChatCopies, threadId: string): TitleSource[] {
  const sources: TitleSource[] = [];
  const turn = runs.turn(threadId);
  if (turn !== null && turn.ended === null) sources.push(turn.progress.thread);
  const copy = copies.title(threadId);
  if (copy !== null) sources.push(copy);
  return sources;
}

// The title of a listed chat as the window shows it.
export function titleOfListed(runs: ChatRuns, copies: ChatCopies, listed: TitleSource & { id: string }): string {
  return newestTitle([...knownTitleSources(runs, copies, listed.id), listed]) ?? shownTitle(listed.title, listed.titleOrigin);
}

// Renders again when a title the window knows changes: a copy with a new
// title, or a turn in progress whose title changed (not on every piece of
// its reply).
export function useTitleChanges(runs: ChatRuns, copies: ChatCopies): number {
  const [changes, setChanges] = useState(0);
  useEffect(() => {
    const bump = () => setChanges((n) => n + 1);
    let seen = runningTitles(runs);
    const stopRuns = runs.onAny(() => {
      const now = runningTitles(runs);
      if (now === seen) return;
      seen = now;
      bump();
    });
    const stopCopies = copies.onTitles(bump);
    return () => {
      stopRuns();
      stopCopies();
    };
  }, [runs, copies]);
  return changes;
}

function runningTitles(runs: ChatRuns): string {
  return runs
    .running()
    .map((turn) => `${turn.threadId}\u0000${turn.progress.thread.title}`)
    .join("\u0001");
}
