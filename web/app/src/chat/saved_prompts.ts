// The saved prompt library as the composer uses it: listed with a search,
// saved (a new prompt, or an existing one renamed or edited) and deleted,
// each change made against the revision of the library last seen.

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Failure, Outcome } from "../bridge/failure";

export type PromptLibrary = ReplyOf<"list_prompts">;
export type SavedPrompt = PromptLibrary["prompts"][number];

const kSchema = { schemaVersion: 1 } as const;

// What the core answers a change made against an older revision.
const kChangedMessage = "Saved prompts changed. Reload before saving your draft.";

export interface PromptDraft {
  // Absent for a new prompt.
  id?: string;
  title: string;
  content: string;
}

export class PromptLibraryCommands {
  constructor(private readonly client: CommandClient) {}

  // The query goes as typed: the core trims it and counts it untrimmed.
  list(query: string): Promise<Outcome<PromptLibrary>> {
    return this.client.call("list_prompts", { request: { ...kSchema, query } });
  }

  save(draft: PromptDraft, expectedRevision: number): Promise<Outcome<PromptLibrary>> {
    const { id, title, content } = draft;
    return this.client.call("save_prompt", { request: { ...kSchema, expectedRevision, title, content, ...(id ? { id } : {}) } });
  }

  remove(id: string, expectedRevision: number): Promise<Outcome<PromptLibrary>> {
    return this.client.call("delete_prompt", { request: { ...kSchema, expectedRevision, id } });
  }
}

export function isStaleRevision(failure: Failure): boolean {
  return failure.kind === "error" && failure.message === kChangedMessage;
}
