// The Agent commands as the screens call them: one function per command,
// the schema version filled in, and `confirmedByBuilder` set only here, by
// functions the screens call from the user's own action.

import type { CommandClient } from "../bridge/command_client";
import {
  type AgentAvatar,
  type AgentEngine,
  type AgentProfileUpdate,
  kAgentSchemaVersion as v,
  kStarterCatalogVersion,
} from "./agent_types";
import { voiceCreateApi } from "../voice/voice_api";

export interface NewAgent {
  name: string;
  purpose: string;
  engine: AgentEngine;
  avatar: AgentAvatar | null;
}

export type MemoryTarget = "memory" | "user";

export type InstallAction = "install" | "signIn" | "prerequisite";

// The rail: the Agents in their order, pinned, with what each is doing; a new Agent.
function railCalls(client: CommandClient) {
  return {
    // Create an Agent by voice.
    voice: voiceCreateApi(client),
    arrangement: () => client.call("list_agent_arrangement", { request: { supportedSchemaVersion: v } }),
    move: (agentId: string, toIndex: number) =>
      client.call("move_agent", { request: { supportedSchemaVersion: v, agentId, toIndex } }),
    pin: (agentId: string, pinned: boolean) =>
      client.call("set_agent_pinned", { request: { supportedSchemaVersion: v, agentId, pinned } }),
    activity: () => client.call("list_agent_rail_activity", { request: { supportedSchemaVersion: v } }),
    starters: () => client.call("list_agent_starters", { request: { supportedCatalogVersion: kStarterCatalogVersion } }),
    create: (agent: NewAgent) =>
      client.call("create_agent", {
        request: {
          supportedSchemaVersion: v,
          name: agent.name,
          engine: agent.engine,
          purpose: agent.purpose,
          ...(agent.avatar ? { avatar: agent.avatar } : {}),
          confirmedByBuilder: true,
        },
      }),
    installStarter: (agentId: string, starterId: string) =>
      client.call("install_agent_starter", {
        request: { supportedSchemaVersion: v, agentId, starterId, confirmedByBuilder: true },
      }),
  };
}

// An Agent's profile, its deletion and the resume preference.
function profileCalls(client: CommandClient) {
  return {
    profiles: () => client.call("list_agent_profiles", { request: { supportedSchemaVersion: v } }),
    profile: (agentId: string) => client.call("load_agent_profile", { request: { supportedSchemaVersion: v, agentId } }),
    updateProfile: (update: Omit<AgentProfileUpdate, "supportedSchemaVersion" | "confirmedByBuilder">) =>
      client.call("update_agent_profile", { request: { ...update, supportedSchemaVersion: v, confirmedByBuilder: true } }),
    // The core asks the user in a native dialog before it deletes anything.
    remove: (agentId: string) => client.call("delete_agent_profile", { request: { supportedSchemaVersion: v, agentId } }),
    resumePreferences: () => client.call("agent_resume_preferences_get", { request: { schemaVersion: v } }),
    setAlwaysResume: (alwaysResume: boolean) =>
      client.call("agent_resume_preferences_set", { request: { schemaVersion: v, alwaysResume } }),
  };
}

// An Agent's memory and skills.
function mindCalls(client: CommandClient) {
  return {
    mind: (agentId: string) => client.call("load_agent_mind", { request: { supportedSchemaVersion: v, agentId } }),
    writeMemory: (agentId: string, target: MemoryTarget, expectedRevision: string, text: string, raw: boolean) =>
      client.call("write_agent_memory", {
        request: {
          supportedSchemaVersion: v,
          agentId,
          target,
          expectedRevision,
          text,
          editKind: raw ? "rawBuilderEdit" : "structured",
          confirmedByBuilder: true,
        },
      }),
    skill: (agentId: string, skillId: string) =>
      client.call("load_agent_skill", { request: { supportedSchemaVersion: v, agentId, skillId } }),
    // Without a revision the skill is created; with one it is replaced.
    writeSkill: (agentId: string, skillId: string, source: string, expectedRevision: string | null) =>
      client.call("write_agent_skill", {
        request: {
          supportedSchemaVersion: v,
          agentId,
          skillId,
          source,
          ...(expectedRevision ? { expectedRevision } : {}),
          confirmedByBuilder: true,
        },
      }),
    removeSkill: (agentId: string, skillId: string, expectedRevision: string) =>
      client.call("remove_agent_skill", {
        request: { supportedSchemaVersion: v, agentId, skillId, expectedRevision, confirmedByBuilder: true },
      }),
  };
}

// An Agent's mail and the messaging preference.
function mailCalls(client: CommandClient) {
  return {
    // One page of the Agent's mail, newest first; `beforeSequence` is the
    // cursor of the previous page.
    inbox: (profileId: string, beforeSequence: string | null) =>
      client.call("agent_message_inbox", {
        request: { schemaVersion: v, profileId, ...(beforeSequence !== null ? { beforeSequence } : {}) },
      }),
    messagingPreference: () => client.call("agent_messaging_preference"),
    setMessaging: (enabled: boolean, expectedRevision: string) =>
      client.call("set_agent_messaging_preference", { request: { schemaVersion: v, enabled, expectedRevision } }),
  };
}

// The agent programs on this machine and their installs.
function programCalls(client: CommandClient) {
  return {
    // Which agent programs this machine has: the core's last answer, and the
    // probe's once it has settled.
    availability: () => client.call("get_agent_availability", { request: { supportedSchemaVersion: v, force: false } }),
    probeAvailability: () =>
      client.call("probe_agent_availability", { request: { supportedSchemaVersion: v, force: false } }),
    // Agent program installs: the line a terminal would run, the run itself
    // once the user confirmed that line, its end, and a look again.
    planInstall: (engine: AgentEngine, action: InstallAction) =>
      client.call("plan_agent_install", { request: { supportedSchemaVersion: v, engine, action } }),
    startInstall: (engine: AgentEngine, action: InstallAction, sessionId: string, columns: number, rows: number) =>
      client.call("start_agent_install", {
        request: { supportedSchemaVersion: v, engine, action, sessionId, columns, rows, confirmedByBuilder: true },
      }),
    completeInstall: (engine: AgentEngine, installId: string, exitCode: number | null) =>
      client.call("complete_agent_install", {
        request: { supportedSchemaVersion: v, engine, installId, ...(exitCode !== null ? { exitCode } : {}) },
      }),
    reprobeAvailability: () => client.call("reprobe_agent_availability", { request: { supportedSchemaVersion: v } }),
  };
}

// Create with AI.
function draftCalls(client: CommandClient) {
  return {
    // Create with AI: a draft of a name and brief from the builder's seed,
    // on the hosted service. `requestId` names one draft; `idempotencyKey`
    // one acceptance of it, the same across its retries.
    hostedService: () => client.call("hosted_service_settings", { request: { schemaVersion: v } }),
    draft: (requestId: string, seed: string, desiredEngine: AgentEngine) =>
      client.call("draft_agent_with_ai", { request: { supportedSchemaVersion: v, requestId, seed, desiredEngine } }),
    cancelDraft: (requestId: string) => client.call("cancel_agent_draft", { request: { supportedSchemaVersion: v, requestId } }),
    abandonDraft: (requestId: string) =>
      client.call("abandon_agent_draft", { request: { supportedSchemaVersion: v, requestId } }),
    retryDraftCleanup: () => client.call("retry_agent_draft_cleanup", { request: { supportedSchemaVersion: v } }),
    acceptDraft: (requestId: string, idempotencyKey: string) =>
      client.call("accept_agent_draft", {
        request: { supportedSchemaVersion: v, requestId, idempotencyKey, confirmedByBuilder: true },
      }),
  };
}

export function agentsApi(client: CommandClient) {
  return {
    ...railCalls(client),
    ...profileCalls(client),
    ...mindCalls(client),
    ...mailCalls(client),
    ...programCalls(client),
    ...draftCalls(client),
  };
}

export type AgentsApi = ReturnType<typeof agentsApi>;
