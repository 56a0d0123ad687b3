// What the window keeps of each Agent's chats while other screens show: the
// turns it follows, and the chats read before the strip shows them.

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { ChatCopies } from "../chat/chat_copies";
import { ChatRuns } from "../chat/chat_runs";
import type { AgentChatHistory } from "./agent_types";
import { type AgentChatApi, agentChatApi } from "./agent_chat_api";

// One set of followed turns and of chat copies per Agent.
const stateOfClient = new WeakMap<CommandClient, Map<string, { api: AgentChatApi; runs: ChatRuns; copies: ChatCopies }>>();

export function agentChatState(client: CommandClient, agentId: string) {
  let agents = stateOfClient.get(client);
  if (agents === undefined) {
    agents = new Map();
    stateOfClient.set(client, agents);
  }
  let state = agents.get(agentId);
  if (state === undefined) {
    const api = agentChatApi(client, agentId);
    state = { api, runs: new ChatRuns(api), copies: new ChatCopies() };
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
