// One standing Agent: its chats (or its terminal), its profile, its home
// (memory and skills) and its mail, each on a tab of its own.

import { useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { Failure } from "../bridge/failure";
import { FailureLine } from "../chat/FailureLine";
import { type AgentEngine, type AgentProfile, agentEngineLabels, chatProviderOfEngine } from "./agent_types";
import {
  type AgentSection as Tab,
  type EarlyAgent,
  openChatOfAgent,
  readAgent,
  sectionOfAgent as tabOfAgent,
} from "./agent_open";
import type { AgentsApi } from "./agents_api";
import { AgentAvatarMark } from "./AgentAvatarMark";
import { AgentChats } from "./AgentChats";
import { AgentHome } from "./AgentHome";
import { AgentMail } from "./AgentMail";
import { AgentTerminal } from "./AgentTerminal";
import { MissingProgram } from "./MissingProgram";
import { ProfileEditor } from "./ProfileEditor";
import { RoutinesList } from "../routines/RoutinesList";
import type { WorkspaceSummary } from "../workspace/workspace_list";

export { AgentScreenWarmup } from "./AgentScreenWarmup";

interface Props {
  client: CommandClient;
  api: AgentsApi;
  agentId: string;
  // The program the rail knows the Agent by, until its profile is read.
  engine: AgentEngine;
  // Its profile and chats asked for when it was chosen (readAgent).
  read?: EarlyAgent | null;
  workspaces?: readonly WorkspaceSummary[];
  // The Agent changed in a way the rail shows.
  onChanged(): void;
  onDeleted(): void;
}

const kTabLabels: Record<Tab, string> = {
  chats: "Chats",
  terminal: "Terminal",
  profile: "Profile",
  home: "Memory and skills",
  mail: "Mail",
  routines: "Routines",
};

export default function AgentDetail({ client, api, agentId, engine, read = null, workspaces = [], onChanged, onDeleted }: Props) {
  // The chats are asked for with the profile, not after it, when the Agent
  // opens on them; both may be in already.
  const [early] = useState(() => {
    if (read === null || read.taken) return readAgent(client, api, agentId, engine);
    read.taken = true;
    return read;
  });
  const [profile, setProfile, failure] = useAgentProfile(early);
  const [tab, setTabState] = useState<Tab | null>(() => tabOfAgent.get(agentId) ?? null);
  const setTab = (next: Tab) => {
    tabOfAgent.set(agentId, next);
    setTabState(next);
  };
  const chatsRead = early.chats;

  if (profile === null) {
    return failure ? <FailureLine failure={failure} /> : <p className="vz-page vz-loading">Loading the Agent…</p>;
  }
  const chats = chatProviderOfEngine[profile.engine] !== undefined;
  // An Agent whose program has no chat works in its terminal.
  const tabs: Tab[] = [chats ? "chats" : "terminal", "routines", "profile", "home", "mail"];
  const shown = tab !== null && tabs.includes(tab) ? tab : tabs[0]!;

  return (
    <section className="vz-agents-detail" aria-label={profile.name} data-agent-id={agentId}>
      <DetailHead profile={profile} tabs={tabs} shown={shown} onTab={setTab} />
      <MissingProgram engine={profile.engine} />
      <div className="vz-agents-detail-body">
        <DetailBody
          client={client}
          api={api}
          agentId={agentId}
          profile={profile}
          shown={shown}
          chatsRead={chatsRead}
          workspaces={workspaces}
          onTab={setTab}
          onProfile={setProfile}
          onChanged={onChanged}
          onDeleted={onDeleted}
        />
      </div>
    </section>
  );
}

// The Agent's profile, read with the page; a failed read is shown instead.
function useAgentProfile(early: EarlyAgent) {
  const [profile, setProfile] = useState<AgentProfile | null>(() =>
    early.settledProfile?.ok ? early.settledProfile.value : null,
  );
  const [failure, setFailure] = useState<Failure | null>(() =>
    early.settledProfile && !early.settledProfile.ok ? early.settledProfile.failure : null,
  );
  useEffect(() => {
    let current = true;
    void early.profile.then((outcome) => {
      if (!current) return;
      if (outcome.ok) setProfile(outcome.value);
      setFailure(outcome.ok ? null : outcome.failure);
    });
    return () => {
      current = false;
    };
  }, [early]);
  return [profile, setProfile, failure] as const;
}

function DetailHead({ profile, tabs, shown, onTab }: { profile: AgentProfile; tabs: Tab[]; shown: Tab; onTab(tab: Tab): void }) {
  return (
    <header className="vz-agents-detail-head">
      <AgentAvatarMark avatar={profile.avatar} name={profile.name} />
      <div className="vz-agents-detail-names">
        <h1 className="vz-agents-detail-title">{profile.name}</h1>
        <p className="vz-muted">
          {agentEngineLabels[profile.engine]} · {profile.brief}
        </p>
      </div>
      <div className="vz-chat-tabs" role="tablist" aria-label="Agent sections">
        {tabs.map((name) => (
          <button key={name} type="button" role="tab" aria-selected={shown === name} onClick={() => onTab(name)}>
            {kTabLabels[name]}
          </button>
        ))}
      </div>
    </header>
  );
}

interface BodyProps {
  client: CommandClient;
  api: AgentsApi;
  agentId: string;
  profile: AgentProfile;
  shown: Tab;
  chatsRead: EarlyAgent["chats"];
  workspaces: NonNullable<Props["workspaces"]>;
  onTab(tab: Tab): void;
  onProfile(profile: AgentProfile): void;
  onChanged(): void;
  onDeleted(): void;
}

// The section shown: the chats or the terminal, routines, profile, memory
// and skills, or mail.
function DetailBody({ client, api, agentId, profile, shown, chatsRead, workspaces, onTab, onProfile, onChanged, onDeleted }: BodyProps) {
  return (
    shown === "chats" ? (
      <AgentChats client={client} agentId={agentId} read={chatsRead} onActivity={onChanged} />
    ) : shown === "terminal" ? (
      <AgentTerminal client={client} api={api} agentId={agentId} engine={profile.engine} />
    ) : shown === "routines" ? (
      <RoutinesList
        client={client}
        agentId={agentId}
        agents={[{ id: agentId, name: profile.name }]}
        workspaces={workspaces}
        onOpenChat={(_, threadId) => {
          openChatOfAgent.set(agentId, threadId);
          onTab("chats");
        }}
      />
    ) : shown === "profile" ? (
      <ProfileEditor
        api={api}
        agentId={agentId}
        onSaved={(saved) => {
          onProfile(saved);
          onChanged();
        }}
        onDeleted={onDeleted}
      />
    ) : shown === "home" ? (
      <AgentHome api={api} agentId={agentId} memoryBudget={profile.memoryBudget} />
    ) : (
      <AgentMail api={api} agentId={agentId} />
    )
  );
}
