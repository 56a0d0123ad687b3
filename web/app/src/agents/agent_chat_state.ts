// What the window keeps of each Agent's chats while other screens show: the
// turns it follows, and the chats read before the strip shows them.

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { ChatRuns } from "../chat/chat_runs";
import { chatCopiesOf } from "../chat/chat_state";
import { pageStore } from "../shell/page_store";
import type { AgentChatHistory } from "./agent_types";
import { agentChatApi } from "./agent_chat_api";

// One set of followed turns and of chat copies per Agent, in the window's
// store.
export function agentChatState(client: CommandClient, agentId: string) {
  const store = pageStore(client);
  return store.part(`agent.chats:${agentId}`, () => {
    const api = agentChatApi(client, agentId);
    return { api, runs: new ChatRuns(api), copies: chatCopiesOf(client, `agent:${agentId}`) };
  });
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
