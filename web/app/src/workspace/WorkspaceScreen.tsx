// The Code screens: the chosen workspace's panes, or the workspaces to
// choose from.

import type { CommandClient } from "../bridge/command_client";
import type { TerminalPreference } from "../shell/preferences";
import type { PaneAttention } from "./pane_attention";
import type { WorkspaceSummary } from "./workspace_list";
import { WorkspaceView } from "./WorkspaceView";

interface ScreenProps {
  client: CommandClient;
  workspace: WorkspaceSummary | null;
  profile: TerminalPreference;
  attention?: PaneAttention;
  onWorkspacesChanged?(): void;
}

export function WorkspaceScreen({ client, workspace, profile, attention, onWorkspacesChanged }: ScreenProps) {
  if (workspace === null) {
    return <p className="vz-page vz-empty">This workspace is not in the list. Add its folder again to open it.</p>;
  }
  if (!workspace.available) {
    return (
      <p className="vz-page vz-empty">
        {workspace.ssh
          ? `${workspace.displayName} is not connected. Reconnect it from the rail.`
          : `The folder of ${workspace.displayName} was moved, renamed or deleted. Add it again from its new location.`}
      </p>
    );
  }
  return (
    <WorkspaceView
      key={workspace.id}
      client={client}
      workspaceId={workspace.id}
      workspaceName={workspace.displayName}
      profile={profile}
      attention={attention}
      onWorkspacesChanged={onWorkspacesChanged}
    />
  );
}

export function CodeHome({ workspaces, onOpen }: { workspaces: WorkspaceSummary[]; onOpen(id: string): void }) {
  return (
    <section className="vz-page" aria-labelledby="vz-code-title">
      <h1 id="vz-code-title" className="vz-page-title">
        Code
      </h1>
      {workspaces.length === 0 ? (
        <p className="vz-empty">Add a project folder with the + beside Workspaces in the rail.</p>
      ) : (
        <ul className="vz-list" aria-label="Workspaces to open">
          {workspaces.map((workspace) => (
            <li key={workspace.id} className="vz-list-row">
              <button type="button" className="vz-link" onClick={() => onOpen(workspace.id)}>
                {workspace.displayName}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
