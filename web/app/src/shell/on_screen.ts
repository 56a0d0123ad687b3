// What the window shows right now, as the screens tell it: the agent panes
// of the Code workspace in view with the focused one, the Agent face, and
// whether an overlay covers the window. The notification centre is told
// this, so that it does not ring for what the user already looks at.

import { useEffect, useState } from "react";

export type PaneSource = "agentChat" | "task" | "codeThread" | "codeTerminal";

export interface AgentFace {
  section: "chats" | "memory" | "skills" | "settings";
  threadId: string | null;
}

export interface OnScreenPart {
  codePanes?: { source: PaneSource; id: string }[];
  focusedPaneId?: string | null;
  agentFace?: AgentFace | null;
  overlayUp?: boolean;
}

export interface OnScreen {
  codePanes: { source: PaneSource; id: string }[];
  focusedPaneId: string | null;
  agentFace: AgentFace | null;
  overlayUp: boolean;
}

const parts = new Map<object, OnScreenPart>();
const listeners = new Set<() => void>();

// Sets what `owner` shows (null: it shows nothing any more).
export function showOnScreen(owner: object, part: OnScreenPart | null) {
  if (part === null) {
    if (!parts.delete(owner)) return;
  } else {
    parts.set(owner, part);
  }
  for (const listener of listeners) listener();
}

export function onScreen(): OnScreen {
  const all: OnScreen = { codePanes: [], focusedPaneId: null, agentFace: null, overlayUp: false };
  for (const part of parts.values()) {
    all.codePanes.push(...(part.codePanes ?? []));
    all.focusedPaneId ??= part.focusedPaneId ?? null;
    all.agentFace ??= part.agentFace ?? null;
    all.overlayUp ||= part.overlayUp === true;
  }
  return all;
}

export function onScreenChanges(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

// Shows `part` while the caller is mounted; null shows nothing.
export function useOnScreen(part: OnScreenPart | null) {
  const [owner] = useState(() => ({}));
  const text = JSON.stringify(part);
  useEffect(() => {
    showOnScreen(owner, JSON.parse(text) as OnScreenPart | null);
  }, [owner, text]);
  useEffect(() => () => showOnScreen(owner, null), [owner]);
}
