// The standing Agents by id and name for the screens that offer them (a
// routine's Agent, a task run's Agent and reviewer): the ones the window
// started with at once, then as the core lists them now, so that an Agent
// made since the window started is offered as well.

import { useCallback, useEffect, useState } from "react";

import type { CommandClient } from "../bridge/command_client";

export interface AgentName {
  id: string;
  name: string;
}

export interface AgentNames {
  agents: readonly AgentName[];
  // Whether the list has been read from the core (and so an empty one means
  // there are no Agents, not that none are known yet).
  read: boolean;
  reload(): Promise<void>;
}

async function listed(client: CommandClient): Promise<AgentName[] | null> {
  const outcome = await client.call("list_agent_arrangement", { request: { supportedSchemaVersion: 1 } });
  return outcome.ok ? outcome.value.map(({ id, name }) => ({ id, name })) : null;
}

export function useAgentNames(client: CommandClient, first: readonly AgentName[]): AgentNames {
  const [agents, setAgents] = useState<readonly AgentName[]>(first);
  const [read, setRead] = useState(false);
  const take = useCallback((names: AgentName[] | null) => {
    if (names === null) return;
    setAgents(names);
    setRead(true);
  }, []);
  const reload = useCallback(async () => take(await listed(client)), [client, take]);
  useEffect(() => {
    let current = true;
    void listed(client).then((names) => current && take(names));
    return () => {
      current = false;
    };
  }, [client, take]);
  return { agents, read, reload };
}
