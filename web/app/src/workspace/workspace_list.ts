// The rail's workspace list and the commands that change it. The list edits
// answer the whole list in rail order, which replaces the window's copy.

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";

// A workspace as the rail and the home page list it.
export type WorkspaceSummary = ReplyOf<"reconnect_ssh_workspace">;

const kSchema = { supportedSchemaVersion: 1 } as const;

// Pinned workspaces first; the rail moves a workspace only within its group.
export function groupOf(list: WorkspaceSummary[], pinned: boolean): WorkspaceSummary[] {
  return list.filter((workspace) => workspace.pinned === pinned);
}

export class WorkspaceListCommands {
  constructor(private readonly client: CommandClient) {}

  // The picked workspace, or null when the user cancelled.
  add(): Promise<Outcome<WorkspaceSummary | null>> {
    return this.client.call("add_workspace", { request: { ...kSchema } });
  }

  // `toIndex` counts within the workspace's group (pinned or not).
  move(workspaceId: string, toIndex: number): Promise<Outcome<WorkspaceSummary[]>> {
    return this.client.call("move_workspace", { request: { workspaceId, toIndex, ...kSchema } });
  }

  rename(workspaceId: string, name: string): Promise<Outcome<WorkspaceSummary[]>> {
    return this.client.call("rename_workspace", { request: { workspaceId, name, ...kSchema } });
  }

  setPinned(workspaceId: string, pinned: boolean): Promise<Outcome<WorkspaceSummary[]>> {
    return this.client.call("set_workspace_pinned", { request: { workspaceId, pinned, ...kSchema } });
  }

  // True when hidden; false when the user cancelled the confirmation.
  hide(workspaceId: string): Promise<Outcome<boolean>> {
    return this.client.call("remove_workspace_from_list", { request: { workspaceId, ...kSchema } });
  }

  reveal(workspaceId: string): Promise<Outcome<null>> {
    return this.client.call("reveal_workspace", { request: { workspaceId, ...kSchema } });
  }

  path(workspaceId: string): Promise<Outcome<string>> {
    return this.client.call("copy_workspace_path", { request: { workspaceId, ...kSchema } });
  }

  // The whole list as the core holds it now (after a lane enrolled or hid
  // a workspace), from the first-screen state.
  async reload(): Promise<Outcome<WorkspaceSummary[]>> {
    const reply = await this.client.call("bootstrap", { request: { ...kSchema } });
    return reply.ok ? { ok: true, value: reply.value.workspaces } : reply;
  }
}

// `list` with `added` shown: replaced where it was, else after the group it
// belongs to (the core puts a new or re-shown workspace there too).
export function withWorkspace(list: WorkspaceSummary[], added: WorkspaceSummary): WorkspaceSummary[] {
  if (list.some((workspace) => workspace.id === added.id)) {
    return list.map((workspace) => (workspace.id === added.id ? added : workspace));
  }
  return [...groupOf(list, true), ...(added.pinned ? [added] : []), ...groupOf(list, false), ...(added.pinned ? [] : [added])];
}
