// Requests of the window's menu to the workspace in view: a new terminal, or
// its Files pane. The workspace's screen carries them out.

export type WorkspaceRequest = "newTerminal" | "showFiles";

type Listener = (workspaceId: string, request: WorkspaceRequest) => void;

const listeners = new Set<Listener>();

export function requestInWorkspace(workspaceId: string, request: WorkspaceRequest) {
  for (const listener of listeners) listener(workspaceId, request);
}

export function onWorkspaceRequest(listener: Listener): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}
