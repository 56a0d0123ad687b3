// Every Agent's routines on one page. The Agents are read again here, so
// one made since the window started can have routines too.

import type { CommandClient } from "../bridge/command_client";
import { useAgentNames } from "../shell/agent_names";
import type { RoutinePlace } from "./RoutineEditor";
import { RoutinesList } from "./RoutinesList";

export { warmRoutines } from "./routines_warmup";

interface Props {
  client: CommandClient;
  // The Agents the window started with, until they are read again.
  agents: readonly { id: string; name: string }[];
  workspaces: readonly RoutinePlace[];
  onOpenChat(agentId: string, threadId: string): void;
  // Opens the Agents screen on a new Agent.
  onMakeAgent(): void;
}

export default function RoutinesScreen({ client, agents: first, workspaces, onOpenChat, onMakeAgent }: Props) {
  const { agents } = useAgentNames(client, first);
  return (
    <section className="vz-page vz-routines-page" aria-labelledby="vz-routines-title">
      <h1 id="vz-routines-title">Routines</h1>
      <RoutinesList client={client} agents={agents} workspaces={workspaces} onOpenChat={onOpenChat} onMakeAgent={onMakeAgent} />
    </section>
  );
}
