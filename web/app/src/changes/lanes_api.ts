// A workspace's lanes: git worktrees of its repository on branches of their
// own, each enrolled as a workspace. Every lane command answers the whole
// list after its change; a failure comes as one bare sentence.

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";

export type LanesView = ReplyOf<"list_manual_worktrees">;
export type Lane = LanesView["lanes"][number];

const kSchema = { schemaVersion: 1 } as const;
export const kMaxSlugBytes = 48;
export const kSlugRule = "Use 1–48 lowercase letters, numbers, and interior hyphens.";

// Whether `slug` names a lane the core accepts: 1 to 48 of a–z, 0–9 and
// "-", with no hyphen first or last.
export function slugFits(slug: string): boolean {
  return slug.length >= 1 && slug.length <= kMaxSlugBytes && /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$/.test(slug);
}

export const kLaneStatuses: Record<string, string> = {
  ready: "Ready",
  recoveryRequired: "Needs recovery",
  missing: "Missing",
  changed: "Branch changed",
  locked: "Locked",
};

export class LaneCommands {
  constructor(
    private readonly client: CommandClient,
    private readonly workspaceId: string,
  ) {}

  private get base() {
    return { ...kSchema, workspaceId: this.workspaceId };
  }

  list() {
    return this.client.call("list_manual_worktrees", { request: this.base });
  }

  create(slug: string) {
    return this.client.call("create_manual_worktree", { request: { ...this.base, slug } });
  }

  recover(laneId: string) {
    return this.client.call("recover_manual_worktree", { request: { ...this.base, laneId } });
  }

  remove(laneId: string) {
    return this.client.call("remove_manual_worktree", { request: { ...this.base, laneId } });
  }
}
