// Stored workspace layouts for tests: tabs of one terminal each, an agent
// pane's when it names one.

export function terminalTab(n: number, paneId: string | null) {
  const id = (kind: string) => `0190c4f2-5a3b-7c1d-8e9f-0000000${kind}${n.toString().padStart(4, "0")}`;
  return {
    id: id("a"),
    title: "",
    root: {
      type: "leaf" as const,
      id: id("b"),
      occupant: {
        kind: "terminal" as const,
        sessionId: id("c"),
        ...(paneId === null
          ? {}
          : { runtime: { kind: "workspaceLaunch" as const, paneId, engine: "claude-code", displayName: "Claude Code" } }),
      },
    },
    focusedLeafId: id("b"),
  };
}

export function layoutOf(workspaceId: string, tabs: ReturnType<typeof terminalTab>[]) {
  return { schemaVersion: 2, workspaceId, tabs, activeTabId: tabs[0]!.id, fullscreenLeafId: null };
}
