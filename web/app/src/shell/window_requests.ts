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

// An agent pane to bring to the front once its workspace shows (a
// notification's record opens it), by workspace.
const paneToFocus = new Map<string, string>();
const focusListeners = new Set<(workspaceId: string) => void>();

export function focusPaneWhenShown(workspaceId: string, paneId: string) {
  paneToFocus.set(workspaceId, paneId);
  for (const listener of focusListeners) listener(workspaceId);
}

// The pane waiting to be focused in the workspace, taken once.
export function takePaneToFocus(workspaceId: string): string | null {
  const paneId = paneToFocus.get(workspaceId) ?? null;
  paneToFocus.delete(workspaceId);
  return paneId;
}

export function onPaneToFocus(listener: (workspaceId: string) => void): () => void {
  focusListeners.add(listener);
  return () => void focusListeners.delete(listener);
}
