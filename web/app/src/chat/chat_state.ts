// What the window keeps of the chats while other screens show, in the
// window's store: the copies of each set of chats (the Chat screen's, each
// Agent's), so that a change made in one view reaches every view of that
// chat, and the Chat screen's calls and the turns it follows.

import type { CommandClient } from "../bridge/command_client";
import { pageStore } from "../shell/page_store";
import { chatApi } from "./chat_api";
import { ChatCopies } from "./chat_copies";
import { availabilityOf } from "./chat_engines";
import { ChatRuns } from "./chat_runs";

// `scope` names the set: "chat" for the Chat screen's, "agent:<id>" for an
// Agent's.
export function chatCopiesOf(client: CommandClient, scope: string): ChatCopies {
  return pageStore(client).part(`chat.copies:${scope}`, () => new ChatCopies());
}

export function chatState(client: CommandClient) {
  const store = pageStore(client);
  return store.part("chat", () => {
    const api = availabilityOf(chatApi(client), store.availability);
    return { api, runs: new ChatRuns(api), copies: chatCopiesOf(client, "chat") };
  });
}
