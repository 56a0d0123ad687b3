// The Agents screen: the rail of standing Agents (arranged, pinned, with
// what each is doing), a new Agent, and the open Agent with its chats,
// profile and home; with none open, the Agents home.

import { Suspense, lazy, useCallback, useEffect, useMemo, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure } from "../bridge/failure";
import { FailureLine } from "../chat/FailureLine";
import type { WorkspaceSummary } from "../workspace/workspace_list";
import type { AgentActivity, AgentProfile, ArrangedAgent } from "./agent_types";
import { type AgentsApi, agentsApi } from "./agents_api";
import { AgentRail } from "./AgentRail";
import { AgentsHome } from "./AgentsHome";
import { CreateAgent } from "./CreateAgent";
import "./agents.css";

const AgentDetail = lazy(() => import("./AgentDetail"));

// What the first screen knows of the Agents before the rail is read.
export interface KnownAgent {
  id: string;
  name: string;
  engine: ArrangedAgent["engine"];
  purpose: string;
  createdAtUnixMs: number;
  avatar?: ArrangedAgent["avatar"];
}

interface Props {
  client: CommandClient;
  agents: readonly KnownAgent[];
  workspaces: readonly WorkspaceSummary[];
}

// How often the rail asks what the Agents are doing while it shows.
const kActivityEveryMs = 3000;

// The open Agent, kept while other screens show.
const openOfClient = new WeakMap<CommandClient, string | null>();
const apiOfClient = new WeakMap<CommandClient, AgentsApi>();

function apiFor(client: CommandClient): AgentsApi {
  let api = apiOfClient.get(client);
  if (api === undefined) {
    api = agentsApi(client);
    apiOfClient.set(client, api);
  }
  return api;
}

export default function AgentsScreen({ client, agents, workspaces }: Props) {
  const api = useMemo(() => apiFor(client), [client]);
  const [arrangement, setArrangement] = useState<ArrangedAgent[]>(() =>
    agents.map((agent, order) => ({ ...agent, pinned: false, order })),
  );
  const [profiles, setProfiles] = useState<AgentProfile[] | null>(null);
  const [activity, setActivity] = useState<ReadonlyMap<string, AgentActivity>>(new Map());
  const [railFailure, setRailFailure] = useState<Failure | null>(null);
  const [openId, setOpenIdState] = useState<string | null>(() => openOfClient.get(client) ?? null);
  const [creating, setCreating] = useState(false);
  const [notice, setNotice] = useState<Failure | null>(null);

  const setOpenId = useCallback(
    (id: string | null) => {
      openOfClient.set(client, id);
      setOpenIdState(id);
      setNotice(null);
    },
    [client],
  );

  const settleRail = useCallback((outcome: Awaited<ReturnType<AgentsApi["arrangement"]>>) => {
    if (outcome.ok) setArrangement(outcome.value);
    setRailFailure(outcome.ok ? null : outcome.failure);
  }, []);

  const refresh = useCallback(async () => settleRail(await api.arrangement()), [api, settleRail]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  useEffect(() => {
    let current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const read = async () => {
      const outcome = await api.activity();
      if (!current) return;
      if (outcome.ok) setActivity(new Map(outcome.value.map((entry) => [entry.agentId, entry])));
      // Activity that cannot be read is not asked for again (an older core).
      if (outcome.ok) timer = setTimeout(() => void read(), kActivityEveryMs);
    };
    void read();
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [api]);

  // An Agent deleted elsewhere closes.
  const known = arrangement.some((agent) => agent.id === openId);
  const shownId = known ? openId : null;

  // The profiles are read for the home only, each time it shows.
  const home = !creating && shownId === null;
  useEffect(() => {
    if (!home) return;
    let current = true;
    void api.profiles().then((listed) => {
      if (current && listed.ok) setProfiles(listed.value);
    });
    return () => {
      current = false;
    };
  }, [api, home, arrangement]);

  return (
    <div className="vz-agents-screen">
      <aside className="vz-agents-side" aria-label="Standing Agents">
        <div className="vz-agents-side-head">
          <h2 className="vz-agents-side-title">Agents</h2>
          <button type="button" className="vz-agents-new" onClick={() => setCreating(true)}>
            New Agent
          </button>
        </div>
        {railFailure ? <FailureLine failure={railFailure} /> : null}
        <AgentRail
          arrangement={arrangement}
          activity={activity}
          selectedId={creating ? null : shownId}
          onOpen={(id) => {
            setCreating(false);
            setOpenId(id);
          }}
          onMove={(id, toIndex) => void api.move(id, toIndex).then(settleRail)}
          onPin={(id, pinned) => void api.pin(id, pinned).then(settleRail)}
        />
        {shownId !== null || creating ? (
          <button type="button" className="vz-agents-home-link" onClick={() => {
            setCreating(false);
            setOpenId(null);
          }}>
            All Agents
          </button>
        ) : null}
      </aside>
      <div className="vz-agents-main">
        {notice ? <FailureLine failure={notice} /> : null}
        {creating ? (
          <CreateAgent
            api={api}
            onCancel={() => setCreating(false)}
            onCreated={(id, starterFailure) => {
              setCreating(false);
              setOpenId(id);
              setNotice(starterFailure);
              void refresh();
            }}
          />
        ) : shownId !== null ? (
          <Suspense fallback={<p className="vz-page vz-loading">Loading the Agent…</p>}>
            <AgentDetail
              key={shownId}
              client={client}
              api={api}
              agentId={shownId}
              onChanged={() => void refresh()}
              onDeleted={() => {
                setOpenId(null);
                void refresh();
              }}
            />
          </Suspense>
        ) : (
          <AgentsHome agents={arrangement} profiles={profiles} workspaces={workspaces} onOpen={setOpenId} />
        )}
      </div>
    </div>
  );
}
