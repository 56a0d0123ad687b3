// Opening an Agent: its profile, and its chats when it opens on them, are
// asked for together the moment it is chosen, so that the screen shows it
// whole in one frame instead of a frame per reply.

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { type AgentEngine, type AgentProfile, chatProviderOfEngine } from "./agent_types";
import { type EarlyChats, readAgentChats } from "./agent_chat_state";
import type { AgentsApi } from "./agents_api";

export type AgentSection = "chats" | "terminal" | "profile" | "home" | "mail" | "routines";

// The section each Agent was left on.
export const sectionOfAgent = new Map<string, AgentSection>();

// The chat each Agent was left on.
export const openChatOfAgent = new Map<string, string>();

// The Agent the Agents screen shows, per client.
export const openOfClient = new WeakMap<CommandClient, string | null>();

// Makes the Agents screen open on one of an Agent's chats when it shows
// next (a link from elsewhere, such as a routine's last run).
export function openAgentChat(client: CommandClient, agentId: string, threadId: string) {
  openOfClient.set(client, agentId);
  sectionOfAgent.set(agentId, "chats");
  openChatOfAgent.set(agentId, threadId);
}

// Clients whose Agents screen opens on a new Agent when it shows next (a
// screen that needs an Agent and finds none).
const newAgentOfClient = new WeakSet<CommandClient>();

export function openNewAgent(client: CommandClient) {
  openOfClient.set(client, null);
  newAgentOfClient.add(client);
}

// Whether the screen showing now opens on a new Agent.
export function opensOnNewAgent(client: CommandClient): boolean {
  return newAgentOfClient.has(client);
}

// Once it has: the screen shows next as it was left.
export function newAgentShown(client: CommandClient) {
  newAgentOfClient.delete(client);
}

export interface EarlyAgent {
  profile: Promise<Outcome<AgentProfile>>;
  // The profile's reply once it is in.
  settledProfile: Outcome<AgentProfile> | null;
  chats: EarlyChats | null;
  // Settles once every read above is in.
  ready: Promise<void>;
  // Taken by the first showing of the Agent; a later one reads again.
  taken: boolean;
}

export function readAgent(client: CommandClient, api: AgentsApi, agentId: string, engine: AgentEngine): EarlyAgent {
  const section = sectionOfAgent.get(agentId);
  const chats =
    chatProviderOfEngine[engine] !== undefined && (section === undefined || section === "chats")
      ? readAgentChats(client, agentId)
      : null;
  const profile = api.profile(agentId);
  const early: EarlyAgent = { profile, settledProfile: null, chats, ready: Promise.resolve(), taken: false };
  const settledProfile = profile.then((outcome) => {
    early.settledProfile = outcome;
  });
  early.ready = Promise.all([settledProfile, chats?.reply]).then(() => undefined);
  return early;
}
