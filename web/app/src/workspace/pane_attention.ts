// Which agent panes wait for the user, for the marks on their tabs and
// workspace rows and for the window's urgency hint. Two roads light a pane:
// its reads say the agent waits (cleared when a read says it goes on), and
// the core's "agent-pane://attention" event names it (cleared when the user
// comes to the pane). A pane's last word stays while its workspace is off
// screen: only the user's input ends a question.
//
// The window asks for the urgency hint each time a pane starts waiting and
// takes it back once none waits; the shell grants it only while the window
// is not focused.

import { useEffect, useRef, useState, useSyncExternalStore } from "react";

import type { CommandClient } from "../bridge/command_client";
import { nullReply } from "../shell/preferences";
import { loadLayout } from "./layout_store";
import { leavesOf } from "./pane_tree";

export const kAttentionEvent = "agent-pane://attention";

type Urgency = (wanted: boolean) => void;

export class PaneAttention {
  // Pane key (a launch's pane id, else the session id) to its workspace.
  private readonly waiting = new Map<string, string>();
  // Panes the core asked the user to look at, to their workspace (null
  // while it is not known).
  private readonly flagged = new Map<string, string | null>();
  private readonly listeners = new Set<() => void>();
  private version = 0;

  constructor(private readonly urgency: Urgency) {}

  // A pane's read said whether its agent waits.
  report(pane: string, workspaceId: string, waits: boolean) {
    if (waits === (this.waiting.get(pane) === workspaceId)) return;
    const before = this.count();
    if (waits) this.waiting.set(pane, workspaceId);
    else this.waiting.delete(pane);
    this.changed(before);
  }

  // The core asked for the user at `pane`.
  flag(pane: string, workspaceId: string | null) {
    if (this.flagged.has(pane) && (workspaceId === null || this.flagged.get(pane) === workspaceId)) return;
    const before = this.count();
    this.flagged.set(pane, workspaceId);
    this.changed(before);
  }

  // The user came to the pane.
  seen(pane: string) {
    if (!this.flagged.has(pane)) return;
    const before = this.count();
    this.flagged.delete(pane);
    this.changed(before);
  }

  // The pane is gone (closed, or restarted with a new terminal).
  forget(pane: string) {
    if (!this.waiting.has(pane) && !this.flagged.has(pane)) return;
    const before = this.count();
    this.waiting.delete(pane);
    this.flagged.delete(pane);
    this.changed(before);
  }

  waits(pane: string): boolean {
    return this.waiting.has(pane) || this.flagged.has(pane);
  }

  workspaceWaits(workspaceId: string): boolean {
    for (const workspace of this.waiting.values()) if (workspace === workspaceId) return true;
    for (const workspace of this.flagged.values()) if (workspace === workspaceId) return true;
    return false;
  }

  isFlagged(pane: string): boolean {
    return this.flagged.has(pane);
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  snapshot = () => this.version;

  private count() {
    return this.waiting.size + this.flagged.size;
  }

  private changed(before: number) {
    this.version++;
    const now = this.count();
    if (now > before) this.urgency(true);
    else if (now === 0 && before > 0) this.urgency(false);
    for (const listener of this.listeners) listener();
  }
}

// Re-renders the caller whenever a mark changes.
export function useAttentionMarks(attention: PaneAttention): number {
  return useSyncExternalStore(attention.subscribe, attention.snapshot);
}

// The window's store: asks the shell for the urgency hint, and takes the
// core's attention event, finding the pane's workspace among `workspaceIds`
// by their stored layouts when no open workspace knows it.
export function usePaneAttention(client: CommandClient, workspaceIds: string[]): PaneAttention {
  const known = useRef(workspaceIds);
  known.current = workspaceIds;
  const [attention] = useState(
    () =>
      new PaneAttention((wanted) => {
        void client.shell("plugin:window|request_user_attention", nullReply, { value: wanted ? "critical" : null });
      }),
  );
  useEffect(() => {
    let current = true;
    const stop = client.listen(kAttentionEvent, (payload) => {
      const pane = (payload as { paneId?: unknown } | null)?.paneId;
      if (typeof pane !== "string") return;
      attention.flag(pane, null);
      void workspaceOfPane(client, known.current, pane).then((workspace) => {
        if (current && workspace !== null && attention.isFlagged(pane)) attention.flag(pane, workspace);
      });
    });
    return () => {
      current = false;
      void stop.then((end) => end());
    };
  }, [client, attention]);
  return attention;
}

// The workspace whose stored layout holds the launched pane `paneId`.
export async function workspaceOfPane(client: CommandClient, workspaceIds: string[], paneId: string): Promise<string | null> {
  for (const workspaceId of workspaceIds) {
    const loaded = await loadLayout(client, workspaceId);
    const tabs = loaded.layout?.tabs ?? [];
    const holds = tabs.some((tab) =>
      leavesOf(tab.root).some((leaf) => leaf.occupant.kind === "terminal" && leaf.occupant.runtime?.paneId === paneId),
    );
    if (holds) return workspaceId;
  }
  return null;
}
