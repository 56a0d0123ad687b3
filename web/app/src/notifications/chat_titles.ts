// The titles of the chats the inbox's records are about. A record of the
// centre holds only its chat's id; the titles come from each Agent's chat
// list, read when the inbox opens and again for a chat it does not know.

import { useEffect, useRef, useState } from "react";

import type { CommandClient } from "../bridge/command_client";
import type { NotificationRecord } from "./snapshot";

export type ChatTitles = ReadonlyMap<string, string>;

// The Agents whose chats the records are about, each with those chats' ids.
function chatsByAgent(records: readonly NotificationRecord[]): Map<string, Set<string>> {
  const agents = new Map<string, Set<string>>();
  for (const one of records) {
    if (one.target.source !== "agentChat" || one.profileId === undefined) continue;
    const chats = agents.get(one.profileId) ?? new Set<string>();
    chats.add(one.target.id);
    agents.set(one.profileId, chats);
  }
  return agents;
}

// The titles by chat id, filled in as the Agents' lists answer; a list that
// cannot be read leaves its chats untitled.
export function useChatTitles(client: CommandClient, records: readonly NotificationRecord[]): ChatTitles {
  const [titles, setTitles] = useState<ChatTitles>(new Map());
  // Per Agent, the chats its list was read for while the inbox is open: a
  // chat the list does not hold is not asked for again and again.
  const asked = useRef(new Map<string, Set<string>>());
  useEffect(() => {
    for (const [agentId, chats] of chatsByAgent(records)) {
      const before = asked.current.get(agentId) ?? new Set<string>();
      if ([...chats].every((id) => before.has(id))) continue;
      asked.current.set(agentId, new Set([...before, ...chats]));
      void client.call("list_agent_chat_summaries", { request: { supportedSchemaVersion: 1, agentId } }).then((outcome) => {
        if (!outcome.ok) return;
        setTitles((held) => {
          const next = new Map(held);
          for (const summary of outcome.value.summaries) next.set(summary.id, summary.title);
          return next;
        });
      });
    }
  }, [client, records]);
  return titles;
}
