// What the window keeps of each Agent's chats while other screens show: the
// turns it follows, and the chats read before the strip shows them.

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import type { ChatCopies } from "../chat/chat_copies";
import { ChatRuns } from "../chat/chat_runs";
import { chatCopiesOf } from "../chat/chat_state";
import { onePer } from "../shared/store";
import type { AgentChatHistory } from "./agent_types";
import { type AgentChatApi, agentChatApi } from "./agent_chat_api";

interface AgentChatState {
  api: AgentChatApi;
  runs: ChatRuns;
  copies: ChatCopies;
}

// One set of followed turns and of chat copies per Agent, per window.
const agentsOfClient = onePer((_client: CommandClient) => new Map<string, AgentChatState>());

export function agentChatState(client: CommandClient, agentId: string): AgentChatState {
  const agents = agentsOfClient(client);
  let state = agents.get(agentId);
  if (state === undefined) {
    const api = agentChatApi(client, agentId);
    state = { api, runs: new ChatRuns(api, { owner: agentId }), copies: chatCopiesOf(client, `agent:${agentId}`) };
    agents.set(agentId, state);
  }
  return state;
}

// An Agent's chats asked for before its strip shows, until a strip takes
// them; `settled` holds the reply once it is in, so a strip shown after
// that starts with it.
export interface EarlyChats {
  reply: Promise<Outcome<AgentChatHistory>>;
  settled: Outcome<AgentChatHistory> | null;
  taken: boolean;
}

export function readAgentChats(client: CommandClient, agentId: string): EarlyChats {
  const early: EarlyChats = { reply: agentChatState(client, agentId).api.history(), settled: null, taken: false };
  void early.reply.then((outcome) => (early.settled = outcome));
  return early;
}
