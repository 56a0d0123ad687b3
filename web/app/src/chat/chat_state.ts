// What the window keeps of the chats while other screens show: the copies
// of each set of chats (the Chat screen's, each Agent's), so that a change
// made in one view reaches every view of that chat, and the Chat screen's
// calls and the turns it follows. One of each per window (per command
// client).

import type { CommandClient } from "../bridge/command_client";
import { onePer } from "../shared/store";
import { chatApi } from "./chat_api";
import { ChatCopies } from "./chat_copies";
import { ChatRuns } from "./chat_runs";

const copiesOfClient = onePer((_client: CommandClient) => new Map<string, ChatCopies>());

// `scope` names the set: "chat" for the Chat screen's, "agent:<id>" for an
// Agent's.
export function chatCopiesOf(client: CommandClient, scope: string): ChatCopies {
  const sets = copiesOfClient(client);
  let copies = sets.get(scope);
  if (copies === undefined) {
    copies = new ChatCopies();
    sets.set(scope, copies);
  }
  return copies;
}

export const chatState = onePer((client: CommandClient) => {
  const api = chatApi(client);
  return { api, runs: new ChatRuns(api), copies: chatCopiesOf(client, "chat") };
});
