// Word that a workspace's files may have changed, from where the window sees
// it happen: a save of the Files pane, the end of a command in one of the
// workspace's terminals, the end of a chat turn or task run there. The
// changes pane of that workspace, while it shows, reads its changes again.

type Listener = (workspaceId: string) => void;

const listeners = new Set<Listener>();

export function workTreeTouched(workspaceId: string) {
  for (const listener of listeners) listener(workspaceId);
}

export function onWorkTreeTouched(listener: Listener): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}
