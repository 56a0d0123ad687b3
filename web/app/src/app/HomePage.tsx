// The Agents home: the rail's Agents and the workspaces the first screen
// loaded, or what to expect when there are none yet.

import type { WorkspaceSummary } from "../workspace/workspace_list";
import type { AgentSummary } from "./first_screen";

interface Props {
  agents: AgentSummary[];
  workspaces: WorkspaceSummary[];
}

export function HomePage({ agents, workspaces }: Props) {
  return (
    <section className="vz-page" aria-labelledby="vz-home-title">
      <h1 id="vz-home-title" className="vz-page-title">
        Agents
      </h1>
      {agents.length === 0 ? (
        <p className="vz-empty">No Agents yet. Agents you create appear here.</p>
      ) : (
        <ul className="vz-list" aria-label="Agents">
          {agents.map((agent) => (
            <li key={agent.id} className="vz-list-row">
              <span className="vz-list-name">{agent.name}</span>
              <span className="vz-list-detail">{agent.purpose}</span>
            </li>
          ))}
        </ul>
      )}
      <h2 className="vz-section-title">Workspaces</h2>
      {workspaces.length === 0 ? (
        <p className="vz-empty">No workspaces yet.</p>
      ) : (
        <ul className="vz-list" aria-label="Workspaces">
          {workspaces.map((workspace) => (
            <li key={workspace.id} className="vz-list-row" data-unavailable={workspace.available ? undefined : ""}>
              <span className="vz-list-name">{workspace.displayName}</span>
              <span className="vz-list-detail">
                {workspace.ssh ? `${workspace.ssh.host}:${workspace.ssh.folder}` : workspace.available ? "" : "Unavailable"}
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
