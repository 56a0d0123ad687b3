// Requests of the window's menu to the screen in view: a new terminal or the
// Files pane of a workspace, a new chat. The screen carries them out.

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

// The menu's "New Chat" while the Chat screen is in view: the screen opens
// its new-chat form as its own button does.
const newChatListeners = new Set<() => void>();

export function requestNewChat() {
  for (const listener of newChatListeners) listener();
}

export function onNewChatRequest(listener: () => void): () => void {
  newChatListeners.add(listener);
  return () => void newChatListeners.delete(listener);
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
