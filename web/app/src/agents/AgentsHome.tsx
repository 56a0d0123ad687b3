// The Agents home: every Agent with its program and brief (as the core's
// profiles list them), and the workspaces, or what to expect when there are
// none yet.

import { memo, useEffect, useState } from "react";

import type { WorkspaceSummary } from "../workspace/workspace_list";
import { formatCount } from "../chat/number_format";
import { afterPaint } from "./after_paint";
import { type AgentProfile, type ArrangedAgent, agentEngineLabels } from "./agent_types";

// The home lists this many Agents; the rail holds them all.
const kListedAgents = 200;
// No row of the list is shorter than this: the first frame holds as many
// rows as the window can show, the rest follow once it is drawn.
const kShortestRowPx = 24;

interface Props {
  agents: readonly ArrangedAgent[];
  // The profiles once loaded; until then the rail's summaries stand in.
  profiles: readonly AgentProfile[] | null;
  workspaces: readonly WorkspaceSummary[];
  onOpen(agentId: string): void;
}

// Rendered again only when what it lists changes, not with the rail's
// activity.
export const AgentsHome = memo(function AgentsHome({ agents, profiles, workspaces, onOpen }: Props) {
  const rows = profiles ?? agents.map((a) => ({ id: a.id, name: a.name, engine: a.engine, brief: a.purpose }));
  const [listed, setListed] = useState(() => Math.min(kListedAgents, Math.ceil(window.innerHeight / kShortestRowPx)));
  useEffect(() => (listed < kListedAgents ? afterPaint(() => setListed(kListedAgents)) : undefined), [listed]);
  return (
    <section className="vz-page" aria-labelledby="vz-home-title">
      <h1 id="vz-home-title" className="vz-page-title">
        Agents
      </h1>
      {rows.length === 0 ? (
        <p className="vz-empty">No Agents yet. Agents you create appear here.</p>
      ) : (
        <ul className="vz-list vz-agents-home-list" aria-label="Agent profiles">
          {rows.slice(0, listed).map((agent) => (
            <li key={agent.id} className="vz-list-row">
              <button type="button" className="vz-list-name vz-link-button" onClick={() => onOpen(agent.id)}>
                {agent.name}
              </button>
              <span className="vz-list-detail">
                {agentEngineLabels[agent.engine]} · {agent.brief}
              </span>
            </li>
          ))}
        </ul>
      )}
      {rows.length > kListedAgents ? (
        <p className="vz-muted">
          {formatCount(rows.length - kListedAgents)} more Agents are on the rail.
        </p>
      ) : null}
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
});
