// The standing Agents by id and name for the screens that offer them (a
// routine's Agent, a task run's Agent and reviewer): the ones the window
// started with at once, then as the window's store holds them (read again
// here, so that an Agent made since the window started is offered as well).

import { useCallback, useEffect, useMemo } from "react";

import type { CommandClient } from "../bridge/command_client";
import { pageStore, readInto, useShared } from "./page_store";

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

export function useAgentNames(client: CommandClient, first: readonly AgentName[]): AgentNames {
  const store = pageStore(client);
  const listed = useShared(store.agents);
  const reload = useCallback(async () => {
    await readInto(store.agents, () => client.call("list_agent_arrangement", { request: { supportedSchemaVersion: 1 } }));
  }, [client, store]);
  useEffect(() => void reload(), [reload]);
  const agents = useMemo(() => (listed === null ? first : listed.map(({ id, name }) => ({ id, name }))), [listed, first]);
  return { agents, read: listed !== null, reload };
}
