// The records of the Agent screens as the core's contract describes them,
// and the small pieces of page logic they share: engine names, the order of
// the rail, moves within a group and the entries of a memory file.

import type { ReplyOf, RequestOf } from "@vz/commands";

export type ArrangedAgent = ReplyOf<"list_agent_arrangement">[number];
export type AgentEngine = ArrangedAgent["engine"];
export type AgentAvatar = NonNullable<ArrangedAgent["avatar"]>;
export type AgentProfile = ReplyOf<"load_agent_profile">;
export type AgentProfileUpdate = RequestOf<"update_agent_profile">["request"];
export type AgentActivity = ReplyOf<"list_agent_rail_activity">[number];
export type AgentStarter = ReplyOf<"list_agent_starters">[number];
export type AgentMind = ReplyOf<"load_agent_mind">;
export type AgentSkill = ReplyOf<"load_agent_skill">;
export type AgentChatHistory = ReplyOf<"list_agent_chat_summaries">;
export type AgentChatSummary = AgentChatHistory["summaries"][number];
export type AgentInboxPage = ReplyOf<"agent_message_inbox">;
export type AgentInboxMessage = AgentInboxPage["messages"][number];
export type MessagingPreference = ReplyOf<"agent_messaging_preference">;

export const kAgentSchemaVersion = 1;
export const kStarterCatalogVersion = 1;

// The agent programs an Agent may run, in the order offered; the plain
// terminal runs no Agent.
export const agentEngineLabels: Record<AgentEngine, string> = {
  "claude-code": "Claude Code",
  codex: "Codex",
  gemini: "Gemini",
  "open-code": "OpenCode",
  "github-copilot": "GitHub Copilot",
  cursor: "Cursor",
  droid: "Droid",
  grok: "Grok",
  kimi: "Kimi",
  aider: "Aider",
  amp: "Amp",
  antigravity: "Antigravity",
  "deep-seek": "DeepSeek",
  muse: "Muse",
  terminal: "Terminal",
};
export const kAgentEngines = (Object.keys(agentEngineLabels) as AgentEngine[]).filter((e) => e !== "terminal");

// The engines that chat, by the chat provider the core gives them.
export const chatProviderOfEngine: Partial<Record<AgentEngine, string>> = {
  "claude-code": "claude",
  codex: "codex",
  "open-code": "opencode",
  cursor: "cursor",
  grok: "grok",
};

export const kAvatarForms: readonly AgentAvatar["form"][] = ["squircle", "circle", "blob", "drop", "hex", "shield"];
export const kAvatarEyes: readonly AgentAvatar["eyes"][] = ["oval", "dot", "squint"];
// The swatches offered; the core keeps any of 256.
export const kAvatarSwatches = [0, 1, 2, 3, 4, 5, 6, 7] as const;

// Where an Agent may move to within its group (pinned or not): the 0-based
// place counted without the Agent itself, as the core takes it. Dropping on
// an Agent of the other group moves nothing.
export function dropIndex(arrangement: readonly ArrangedAgent[], movedId: string, overId: string, after: boolean): number | null {
  const moved = arrangement.find((a) => a.id === movedId);
  const over = arrangement.find((a) => a.id === overId);
  if (!moved || !over || moved.id === over.id || moved.pinned !== over.pinned) return null;
  const group = arrangement.filter((a) => a.pinned === moved.pinned && a.id !== moved.id);
  const index = group.findIndex((a) => a.id === over.id) + (after ? 1 : 0);
  const current = arrangement.filter((a) => a.pinned === moved.pinned).findIndex((a) => a.id === moved.id);
  return index === current ? null : index;
}

// One step up or down within the group, or null at its end.
export function stepIndex(arrangement: readonly ArrangedAgent[], movedId: string, step: -1 | 1): number | null {
  const moved = arrangement.find((a) => a.id === movedId);
  if (!moved) return null;
  const group = arrangement.filter((a) => a.pinned === moved.pinned);
  const index = group.findIndex((a) => a.id === movedId) + step;
  return index < 0 || index >= group.length ? null : index;
}

// Whether two arrangements hold the same Agents in the same order with the
// same members: a refresh that changed nothing keeps the rail as it is, so
// it renders nothing again.
export function sameArrangement(a: readonly ArrangedAgent[], b: readonly ArrangedAgent[]): boolean {
  return a.length === b.length && a.every((agent, index) => sameValue(agent, b[index]));
}

// Whether two readings of the rail's activity say the same of each Agent: a
// poll that found nothing new renders nothing again.
export function sameActivity(a: readonly AgentActivity[], b: readonly AgentActivity[]): boolean {
  return a.length === b.length && a.every((entry, index) => sameValue(entry, b[index]));
}

// Plain values as a checked reply holds them: strings, numbers, booleans,
// arrays and records.
function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const aKeys = Object.keys(a);
  if (aKeys.length !== Object.keys(b).length) return false;
  return aKeys.every(
    (key) => Object.hasOwn(b, key) && sameValue((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]),
  );
}

// The strip order of an Agent's chats: placed tabs by their position, then
// the ones never placed, oldest first.
export function orderTabs(summaries: readonly AgentChatSummary[]): AgentChatSummary[] {
  return [...summaries].sort((a, b) => {
    const ap = a.tabOrder ?? Number.POSITIVE_INFINITY;
    const bp = b.tabOrder ?? Number.POSITIVE_INFINITY;
    if (ap !== bp) return ap < bp ? -1 : 1;
    if (a.createdAtUnixMs !== b.createdAtUnixMs) return a.createdAtUnixMs - b.createdAtUnixMs;
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  });
}

// `ids` with `id` moved to `index`.
export function moveTo(ids: readonly string[], id: string, index: number): string[] {
  const rest = ids.filter((other) => other !== id);
  const at = Math.max(0, Math.min(index, rest.length));
  return [...rest.slice(0, at), id, ...rest.slice(at)];
}

// Memory files hold entries separated by a line with only "§".
export const kEntrySeparator = "\n§\n";

export function memoryEntries(text: string): string[] {
  if (text.trim() === "") return [];
  const parts = text.includes(kEntrySeparator) ? text.split(kEntrySeparator) : text.split("\n");
  return parts.map((entry) => entry.trim()).filter((entry) => entry !== "");
}

export function memoryText(entries: readonly string[]): string {
  return entries.map((entry) => entry.trim()).filter((entry) => entry !== "").join(kEntrySeparator);
}

// Characters as the core counts them: grapheme clusters.
const segmenter = typeof Intl !== "undefined" && "Segmenter" in Intl ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;
export function characterCount(text: string): number {
  if (segmenter === null) return [...text].length;
  let count = 0;
  for (const _ of segmenter.segment(text)) count++;
  return count;
}

// The character limits of the two memory files.
export const kUserNotesLimit = 1375;
export const kDefaultMemoryBudget = 2200;

// The revision of an empty file, which a home that was never written has.
export const kEmptyRevision = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

export const kAgentDataConflict = "agent_data_conflict";
