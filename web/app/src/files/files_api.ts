// The Files commands of one workspace as the Files pane calls them. The pane
// names files only by the opaque ids the core gives out: a resource for the
// workspace's folder, and an entry for every folder and file it listed.

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";
import { resolveFileLink } from "../shell/file_links";
import { decodeBase64 } from "../shared/base64";

export type FilesEntry = ReplyOf<"list_files_directory">["entries"][number];
export type TextView = ReplyOf<"read_files_text">;
export type DraftsDocument = ReplyOf<"load_files_drafts">;
export type DraftEntry = DraftsDocument["files"][number];

const kSchema = { supportedSchemaVersion: 1 } as const;

export const kConflictCode = "files_revision_conflict";
export const kMaxDrafts = 32;

// A file's place in the Files pane: its resource and entry.
export interface EntryRef {
  resourceId: string;
  entryId: string;
}

export interface Preview {
  mime: string;
  bytes: Uint8Array;
}

export class FilesCommands {
  constructor(
    private readonly client: CommandClient,
    readonly workspaceId: string,
  ) {}

  ensure(resourceId: string) {
    return this.client.call("ensure_files_resource", { request: { ...kSchema, workspaceId: this.workspaceId, resourceId } });
  }

  list(resourceId: string, entryId: string) {
    return this.client.call("list_files_directory", { request: { ...kSchema, workspaceId: this.workspaceId, resourceId, entryId } });
  }

  close(resourceId: string) {
    return this.client.call("close_files_resource", { request: { ...kSchema, workspaceId: this.workspaceId, resourceId } });
  }

  readText(ref: EntryRef) {
    return this.client.call("read_files_text", { request: { ...kSchema, workspaceId: this.workspaceId, ...ref } });
  }

  save(ref: EntryRef, expectedRevision: string, text: string) {
    return this.client.call("save_files_text", { request: { ...kSchema, workspaceId: this.workspaceId, ...ref, expectedRevision, text } });
  }

  // An image's or a PDF document's bytes.
  // (The reply's check wants its Base64 text, so the bytes come inside it.)
  async preview(ref: EntryRef): Promise<Outcome<Preview>> {
    const outcome = await this.client.call("read_files_preview", { request: { ...kSchema, workspaceId: this.workspaceId, ...ref } });
    if (!outcome.ok) return outcome;
    return { ok: true, value: { mime: outcome.value.mime, bytes: decodeBase64(outcome.value.base64) } };
  }

  // A workspace path, as a draft names it, to an entry of the workspace's
  // link resource.
  async resolve(path: readonly string[]): Promise<Outcome<EntryRef>> {
    const outcome = await resolveFileLink(this.client, { kind: "workspace", workspaceId: this.workspaceId }, path.join("/"));
    return outcome.ok ? { ok: true, value: { resourceId: outcome.value.resourceId, entryId: outcome.value.entryId } } : outcome;
  }

  loadDrafts(scopeId: string) {
    return this.client.call("load_files_drafts", { request: { schemaVersion: 1, workspaceId: this.workspaceId, scopeId } });
  }

  saveDrafts(scopeId: string, expectedRevision: number, files: DraftEntry[], selectedPath: string[] | null) {
    const request = { schemaVersion: 1, workspaceId: this.workspaceId, scopeId, expectedRevision, files, ...(selectedPath ? { selectedPath } : {}) };
    return this.client.call("save_files_drafts", { request });
  }
}

const kPreviewed = /\.(png|jpe?g|gif|webp|bmp|ico|pdf)$/i;

// Files shown as a preview rather than as text, by their name.
export const previewedByName = (name: string) => kPreviewed.test(name);
