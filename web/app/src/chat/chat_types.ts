// The records of the chat screens, as the core's contract describes them,
// and the few shapes the contract leaves open (update events, approvals,
// plans, usage), read here with their own checks.

import type { ReplyOf } from "@vz/commands";

export type ChatThread = ReplyOf<"load_chat_thread">;
export type ChatItem = ChatThread["items"][number];
export type ChatAttachment = ChatItem["attachments"][number];
export type ChatHistory = ReplyOf<"list_chat_summaries">;
export type ChatSummary = ChatHistory["summaries"][number];
export type ChatUpdates = ReplyOf<"read_chat_turn_updates">;
export type LiveChatRun = ReplyOf<"list_live_chat_runs">[number];
export type ArchivedChat = ReplyOf<"list_archived_chats">[number];
export type SearchPage = ReplyOf<"search_transcripts">;
export type RunMode = ChatThread["mode"];

export const kChatSchemaVersion = 1;

// The chat engines by the names the core gives them, in the order offered.
export const kChatProviders = ["claude", "codex", "opencode", "cursor", "grok"] as const;
export type ChatProvider = (typeof kChatProviders)[number];
export const providerLabels: Record<string, string> = {
  claude: "Claude Code",
  codex: "Codex",
  opencode: "OpenCode",
  cursor: "Cursor",
  grok: "Grok",
};
export const runModeLabels: Record<RunMode, string> = {
  readOnly: "Read only",
  acceptEdits: "Accept edits",
  fullAccess: "Full access",
};

export interface ChatUsage {
  inputTokens: number;
  outputTokens: number;
  costUsd: number;
}

export interface PendingApproval {
  id: string;
  toolName: string;
  title: string;
  detail: string | null;
  risk: string;
  impact: string | null;
}

export interface ChatPlan {
  id: string;
  revision: number;
  sourceTurnId: string;
  markdown: string;
  status: string;
}

export type ApprovalDecision = "allowOnce" | "allowForSession" | "deny" | "denyAndStop";

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);
const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function usageOf(value: unknown): ChatUsage | null {
  const r = record(value);
  if (r === null) return null;
  return { inputTokens: count(r.inputTokens), outputTokens: count(r.outputTokens), costUsd: count(r.costUsd) };
}

export function approvalOf(value: unknown): PendingApproval | null {
  const r = record(value);
  if (r === null || text(r.id) === null) return null;
  const credit = record(r.creditUse);
  return {
    id: text(r.id)!,
    toolName: text(r.toolName) ?? "Tool",
    title: text(r.title) ?? "",
    detail: text(r.detail),
    risk: text(r.risk) ?? "unknown",
    impact: text(r.impact) ?? text(credit?.impact) ?? null,
  };
}

export function plansOf(value: unknown[]): ChatPlan[] {
  return value.flatMap((entry) => {
    const r = record(entry);
    if (r === null || text(r.id) === null || text(r.markdown) === null) return [];
    return [
      {
        id: text(r.id)!,
        revision: count(r.revision),
        sourceTurnId: text(r.sourceTurnId) ?? "",
        markdown: text(r.markdown)!,
        status: text(r.status) ?? "ready",
      },
    ];
  });
}

// The one option each engine takes: how hard it thinks.
export const effortOptions: Record<string, { id: string; values: readonly string[] } | undefined> = {
  claude: { id: "effort", values: ["low", "medium", "high", "xhigh", "max"] },
  codex: { id: "reasoningEffort", values: ["low", "medium", "high", "xhigh", "max", "ultra"] },
};

// The effort values a chat may choose, or none where its engine and model
// take no option.
export function effortChoices(provider: string, model: string | undefined): readonly string[] {
  const option = effortOptions[provider];
  if (option === undefined || (provider === "claude" && model === "haiku")) return [];
  if (provider === "codex" && (model === "gpt-5.6-luna" || model === "gpt-6-luna"))
    return option.values.filter((value) => value !== "ultra");
  return option.values;
}

// One choice of a model option.
export interface ModelOptionChoice {
  value: string;
  name: string;
}

// A setting a model offers besides the effort (Cursor's options), with its
// choices and the value the agent uses by default.
export interface ModelOption {
  id: string;
  name: string;
  currentValue: string;
  choices: ModelOptionChoice[];
}

// One entry of a provider's model list.
export interface ProviderModel {
  id: string;
  name: string;
  description: string | null;
  options: ModelOption[];
}

function modelOptionOf(value: unknown): ModelOption | null {
  const r = record(value);
  if (r === null || text(r.id) === null || !Array.isArray(r.options)) return null;
  const choices = r.options.flatMap((entry) => {
    const c = record(entry);
    const choice = text(c?.value);
    return choice === null ? [] : [{ value: choice, name: text(c!.name) ?? choice }];
  });
  if (choices.length === 0) return null;
  return { id: text(r.id)!, name: text(r.name) || text(r.id)!, currentValue: text(r.currentValue) ?? "", choices };
}

// The models a provider offers, in the order listed; entries that are not
// usable are left out.
export function providerModelsOf(reply: unknown): ProviderModel[] {
  const models = record(reply)?.models;
  if (!Array.isArray(models)) return [];
  return models.flatMap((entry) => {
    const r = record(entry);
    const id = text(r?.id);
    if (r === null || id === null || id === "") return [];
    const options = Array.isArray(r.configOptions) ? r.configOptions.map(modelOptionOf).filter((o) => o !== null) : [];
    return [{ id, name: text(r.name) || id, description: text(r.description), options }];
  });
}

// The agent protocol providers list their automatic choice first, named
// "Automatic"; for the others the automatic choice is no model at all.
export interface ModelChoices {
  automatic: string;
  models: ProviderModel[];
}

export function modelChoices(list: ProviderModel[]): ModelChoices {
  const first = list[0];
  if (first !== undefined && first.name === "Automatic") return { automatic: first.id, models: list.slice(1) };
  return { automatic: "", models: list };
}
