// The chat commands as the screens call them: one function per command, the
// schema version filled in.

import type { RequestOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import { followFileLink } from "../shell/file_links";
import type { Outcome } from "../bridge/failure";
import { ReplyShapeError } from "../bridge/check";
import type { ApprovalDecision, ChatAttachment, ChatProvider, ChatThread, ProviderModel, RunMode } from "./chat_types";
import { kChatSchemaVersion as v, providerModelsOf } from "./chat_types";
import { nativeFileDrops } from "./native_drops";
import { PromptLibraryCommands } from "./saved_prompts";
import { beforeTurnRead, beforeTurnReplyTaken } from "./turn_reads";
import { dictationOf } from "../voice/voice_api";

export interface ChatSetup {
  provider: string;
  mode: RunMode;
  plan: boolean;
  // Kept from the chat when not given (and dropped with a change of engine).
  providerOptions?: { id: string; value: string | boolean }[];
  // Kept from the chat when not given; null is the automatic choice.
  model?: string | null;
}

export type PlanAction = { kind: "new" } | { kind: "revise" | "implement"; planId: string; revision: number };

// The staged attachments a staging command answers.
function attachmentList(reply: unknown): ChatAttachment[] {
  if (!Array.isArray(reply)) throw new ReplyShapeError("$", "an array");
  return reply.map((entry, index) => {
    const e = entry as Partial<ChatAttachment> | null;
    if (typeof e?.resourceId !== "string" || typeof e.displayName !== "string" || typeof e.isDirectory !== "boolean")
      throw new ReplyShapeError(`$[${index}]`, "an attachment");
    return { resourceId: e.resourceId, displayName: e.displayName, isDirectory: e.isDirectory, byteSize: e.byteSize ?? undefined };
  });
}

function chosenModel(thread: ChatThread, setup: ChatSetup): { model?: string } {
  if (setup.model !== undefined) return setup.model === null ? {} : { model: setup.model };
  return setup.provider === thread.provider && thread.model ? { model: thread.model } : {};
}

// The chats themselves: the history, a chat read, made, set up, renamed, pinned, archived or deleted.
function threadCalls(client: CommandClient) {
  return {
    history: () => client.call("list_chat_summaries", { request: { supportedSchemaVersion: v } }),
    load: (threadId: string, waitForTitle = false) =>
      client.call("load_chat_thread", { request: { supportedSchemaVersion: v, threadId, waitForTitle } }),
    create: (provider: ChatProvider, workspaceId: string | null) =>
      client.call("create_general_chat", {
        request: { fresh: true, supportedSchemaVersion: v, provider, ...(workspaceId ? { workspaceId } : {}) },
      }),
    configure: (thread: ChatThread, setup: ChatSetup) =>
      client.call("update_chat_configuration", {
        request: {
          supportedSchemaVersion: v,
          threadId: thread.id,
          expectedRevision: thread.revision,
          provider: setup.provider,
          mode: setup.mode,
          plan: setup.plan,
          providerOptions: setup.providerOptions ?? (setup.provider === thread.provider ? thread.providerOptions : []),
          ...chosenModel(thread, setup),
        },
      }),
    models: async (provider: string): Promise<Outcome<ProviderModel[]>> => {
      const outcome = await client.call("list_chat_provider_models", { request: { supportedSchemaVersion: v, provider } });
      return outcome.ok ? { ok: true, value: providerModelsOf(outcome.value) } : outcome;
    },
    rename: (threadId: string, expectedRevision: string, title: string) =>
      client.call("rename_chat_thread", { request: { supportedSchemaVersion: v, threadId, expectedRevision, title } }),
    pin: (threadId: string, revision: string, pinned: boolean) =>
      client.call("set_chat_thread_pinned", { request: { supportedSchemaVersion: v, threadId, revision, pinned } }),
    archive: (threadId: string, expectedRevision: string) =>
      client.call("archive_chat_thread", { request: { supportedSchemaVersion: v, threadId, expectedRevision } }),
    remove: (threadId: string, expectedRevision: string) =>
      client.call("delete_chat_thread", { request: { supportedSchemaVersion: v, threadId, expectedRevision } }),
  };
}

// What a turn carries: files picked or dropped, staged and let go.
function attachmentCalls(client: CommandClient) {
  return {
    pickAttachments: (threadId: string, kind: "files" | "folder") =>
      client.callWith("pick_chat_attachments", attachmentList, { request: { schemaVersion: v, threadId, kind } }),
    stageBlob: (threadId: string, displayName: string, mimeType: string, dataBase64: string) =>
      client.callWith("stage_chat_blob", (reply: unknown) => attachmentList([reply]), {
        request: { schemaVersion: v, threadId, displayName, mimeType, dataBase64 },
      }),
    // The paths of files dropped on the window, as the shell tells them.
    fileDrops: nativeFileDrops(client, (event, callback) => client.listen(event, callback)),
    stageDropped: (threadId: string, paths: string[]) =>
      client.callWith("stage_dropped_chat_attachments", attachmentList, { request: { schemaVersion: v, threadId, paths } }),
    releaseAttachment: (threadId: string, resourceId: string) =>
      client.callWith("release_chat_attachment", (reply: unknown) => reply, {
        request: { schemaVersion: v, threadId, resourceId },
      }),
  };
}

// Turns: started, followed, cancelled and answered.
function turnCalls(client: CommandClient) {
  return {
    start: (thread: ChatThread, prompt: string, planAction: PlanAction | null = null, attachmentIds: string[] = []) =>
      client.call("start_chat_turn", {
        request: {
          supportedSchemaVersion: v,
          threadId: thread.id,
          expectedRevision: thread.revision,
          prompt,
          // Only ever sent from the composer's own send action.
          confirmedByBuilder: true,
          attachmentIds,
          ...(planAction ? { planAction } : {}),
        },
      }),
    // Read at the pace of what shows them.
    updates: async (threadId: string, runId: string, afterSequence: number, waitMs: number) => {
      await beforeTurnRead(threadId, afterSequence);
      const outcome = await client.call("read_chat_turn_updates", {
        request: { supportedSchemaVersion: v, threadId, runId, afterSequence, waitMs },
      });
      await beforeTurnReplyTaken();
      return outcome;
    },
    cancel: (threadId: string, runId: string) =>
      client.call("cancel_chat_turn", { request: { supportedSchemaVersion: v, threadId, runId } }),
    respond: (threadId: string, runId: string, requestId: string, decision: ApprovalDecision) =>
      client.call("respond_chat_approval", {
        request: { supportedSchemaVersion: v, threadId, runId, requestId, decision },
      }),
    liveRuns: () => client.call("list_live_chat_runs", { request: { supportedSchemaVersion: v } }),
  };
}

// The archive shelf and the transcript search.
function shelfCalls(client: CommandClient) {
  return {
    archived: () => client.call("list_archived_chats", { request: { supportedSchemaVersion: v } }),
    restore: (threadId: string, expectedRevision: string) =>
      client.call("restore_archived_chat", {
        request: { supportedSchemaVersion: v, threadId, expectedRevision, confirmedByBuilder: true },
      }),
    purge: (threadId: string, expectedRevision: string) =>
      client.call("purge_archived_chat", {
        request: { supportedSchemaVersion: v, threadId, expectedRevision, confirmedByBuilder: true },
      }),
    search: (requestId: string, query: string, afterId: string | null) =>
      client.call("search_transcripts", {
        request: { supportedSchemaVersion: v, requestId, query, limit: 20, ...(afterId ? { afterId } : {}) },
      }),
    cancelSearch: (requestId: string) =>
      client.call("cancel_transcript_search", { request: { supportedSchemaVersion: v, requestId } }),
  };
}

// The composer's helpers, the chats side by side, links and the engines on this machine.
function windowCalls(client: CommandClient) {
  return {
    // Dictation into the composer.
    dictation: dictationOf(client),
    prompts: new PromptLibraryCommands(client),
    // Opens the file a path in a chat of `workspaceId` names; the core's
    // sentence when it names none.
    openFile: (workspaceId: string, path: string) => followFileLink(client, { kind: "workspace", workspaceId }, path),
    loadGrid: () => client.call("load_thread_grid", { request: { supportedSchemaVersion: v } }),
    saveGrid: (grid: RequestOf<"save_thread_grid">["request"]["grid"]) =>
      client.call("save_thread_grid", { request: { grid } }),
    openLink: (url: string) => client.call("open_external_link", { request: { url } }),
    availability: () => client.call("get_agent_availability", { request: { supportedSchemaVersion: v, force: false } }),
    probeAvailability: () =>
      client.call("probe_agent_availability", { request: { supportedSchemaVersion: v, force: false } }),
  };
}

export function chatApi(client: CommandClient) {
  return {
    ...threadCalls(client),
    ...attachmentCalls(client),
    ...turnCalls(client),
    ...shelfCalls(client),
    ...windowCalls(client),
  };
}

export type ChatApi = ReturnType<typeof chatApi>;
