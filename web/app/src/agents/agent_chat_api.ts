// An Agent's chats through the chat view's own interface: the same calls,
// answered by the Agent chat commands, so the chat screens' view, composer
// and turn loop serve an Agent's chats unchanged. An Agent chat takes its
// run mode and options from the Agent's profile; its engine, model and plan
// are chosen in the chat.

import { commandReplies } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { type ChatApi, type ChatSetup, type PlanAction, chatApi } from "../chat/chat_api";
import type { ChatThread } from "../chat/chat_types";
import { kAgentSchemaVersion as v } from "./agent_types";
import { afterTurnRead, beforeTurnRead } from "./turn_pace";

type Provider = "claude" | "codex" | "cursor" | "grok" | "opencode";

export function agentChatApi(client: CommandClient, agentId: string): ChatApi & AgentChatExtras {
  const general = chatApi(client);
  const setModel = (thread: ChatThread, provider: string, model: string | undefined) =>
    client.call("set_agent_chat_model", {
      request: {
        supportedSchemaVersion: v,
        agentId,
        threadId: thread.id,
        expectedRevision: thread.revision,
        provider: provider as Provider,
        ...(model ? { model } : {}),
      },
    });
  const setPlan = (thread: ChatThread, plan: boolean) =>
    client.call("set_agent_chat_plan", {
      request: { supportedSchemaVersion: v, agentId, threadId: thread.id, expectedRevision: thread.revision, plan },
    });

  return {
    ...general,
    load: (threadId: string) =>
      client.call("load_agent_chat_thread", { request: { supportedSchemaVersion: v, agentId, threadId } }),
    configure: async (thread: ChatThread, setup: ChatSetup): Promise<Outcome<ChatThread>> => {
      let current = thread;
      const model = setup.model === undefined ? (setup.provider === thread.provider ? thread.model : undefined) : setup.model ?? undefined;
      if (setup.provider !== current.provider || model !== current.model) {
        const outcome = await setModel(current, setup.provider, model);
        if (!outcome.ok) return outcome;
        current = outcome.value;
      }
      if (setup.plan !== current.plan) {
        const outcome = await setPlan(current, setup.plan);
        if (!outcome.ok) return outcome;
        current = outcome.value;
      }
      return { ok: true, value: current };
    },
    rename: (threadId: string, expectedRevision: string, title: string) =>
      client.call("rename_agent_chat_thread", {
        request: { supportedSchemaVersion: v, agentId, threadId, expectedRevision, title },
      }),
    archive: (threadId: string, expectedRevision: string) =>
      client.call("archive_agent_chat_thread", { request: { supportedSchemaVersion: v, agentId, threadId, expectedRevision } }),
    remove: (threadId: string, expectedRevision: string) =>
      client.call("delete_agent_chat_thread", { request: { supportedSchemaVersion: v, agentId, threadId, expectedRevision } }),
    start: (thread: ChatThread, prompt: string, planAction: PlanAction | null = null, attachmentIds: string[] = []) =>
      client.call("start_agent_chat_turn", {
        request: {
          supportedSchemaVersion: v,
          agentId,
          threadId: thread.id,
          expectedRevision: thread.revision,
          prompt,
          // Only ever sent from the composer's own send action.
          confirmedByBuilder: true,
          attachmentIds,
          ...(planAction ? { planAction } : {}),
        },
      }),
    // The replies are the general commands' records, read at the pace of
    // what shows them.
    updates: async (threadId: string, runId: string, afterSequence: number, waitMs: number) => {
      await beforeTurnRead(threadId, afterSequence);
      const outcome = await client.callWith("read_agent_chat_turn_updates", commandReplies.read_chat_turn_updates, {
        request: { supportedSchemaVersion: v, agentId, threadId, runId, afterSequence, waitMs },
      });
      await afterTurnRead();
      return outcome;
    },
    cancel: (threadId: string, runId: string) =>
      client.callWith("cancel_agent_chat_turn", commandReplies.cancel_chat_turn, {
        request: { supportedSchemaVersion: v, agentId, threadId, runId },
      }),
    history: () => client.call("list_agent_chat_summaries", { request: { supportedSchemaVersion: v, agentId } }),
    archived: () => client.call("list_archived_chats", { request: { supportedSchemaVersion: v, profileId: agentId } }),
    restore: (threadId: string, expectedRevision: string) =>
      client.call("restore_archived_chat", {
        request: { supportedSchemaVersion: v, threadId, expectedRevision, confirmedByBuilder: true, profileId: agentId },
      }),
    purge: (threadId: string, expectedRevision: string) =>
      client.call("purge_archived_chat", {
        request: { supportedSchemaVersion: v, threadId, expectedRevision, confirmedByBuilder: true, profileId: agentId },
      }),
    search: (requestId: string, query: string, afterId: string | null) =>
      client.call("search_transcripts", {
        request: { supportedSchemaVersion: v, requestId, query, limit: 20, profileId: agentId, ...(afterId ? { afterId } : {}) },
      }),
    cancelSearch: (requestId: string) =>
      client.call("cancel_transcript_search", { request: { supportedSchemaVersion: v, requestId, profileId: agentId } }),
    createChat: () => client.call("create_agent_chat", { request: { supportedSchemaVersion: v, agentId } }),
    reorderTabs: (threadIds: string[]) =>
      client.call("reorder_agent_chat_tabs", { request: { supportedSchemaVersion: v, agentId, threadIds } }),
  };
}

interface AgentChatExtras {
  createChat(): Promise<Outcome<ChatThread>>;
  reorderTabs(threadIds: string[]): Promise<Outcome<null>>;
}

export type AgentChatApi = ReturnType<typeof agentChatApi>;
