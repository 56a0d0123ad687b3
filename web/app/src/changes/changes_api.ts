// The changes commands of one workspace as the changes pane calls them. Every
// write answers the refreshed view, which replaces the pane's copy; a call
// that finds the workspace busy with another git run is sent once more after
// a short wait, and a second busy answer stands as the failure.

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Failure, Outcome } from "../bridge/failure";

export type ChangesView = ReplyOf<"read_workspace_changes">;
export type ChangedFile = ChangesView["files"][number];
export type FileDiff = ReplyOf<"read_workspace_file_diff">;
export type WatchView = ReplyOf<"wait_workspace_changes">;
export type DiffLine = FileDiff["lines"][number];

const kSchema = { supportedSchemaVersion: 1 } as const;

export const kBusyCode = "workspace_changes_busy";
// How long a busy call waits before its one retry.
export const kBusyRetryMs = 600;
export const kMaxCommitBytes = 8192;
export const kMaxPaths = 512;
// The longest the core holds a wait for the work tree.
export const kWatchWaitMs = 1000;
export const kCommitMessageRefusal = "Write a commit message of up to 8 KB without control characters.";

export const isBusy = (failure: Failure) => failure.kind === "error" && failure.code === kBusyCode;

const pause = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

export async function retryingBusy<T>(send: () => Promise<Outcome<T>>, waitMs = kBusyRetryMs): Promise<Outcome<T>> {
  const first = await send();
  if (first.ok || !isBusy(first.failure)) return first;
  await pause(waitMs);
  return send();
}

export class ChangesCommands {
  constructor(
    private readonly client: CommandClient,
    private readonly workspaceId: string,
  ) {}

  private get base() {
    return { ...kSchema, workspaceId: this.workspaceId };
  }

  read(): Promise<Outcome<ChangesView>> {
    return retryingBusy(() => this.client.call("read_workspace_changes", { request: this.base }));
  }

  // Answers once the core's watch of the work tree has news past
  // `generation` (0 before the first answer), or after a second.
  waitForChange(generation: number): Promise<Outcome<WatchView>> {
    return this.client.call("wait_workspace_changes", { request: { ...this.base, generation, waitMs: kWatchWaitMs } });
  }

  diff(file: ChangedFile): Promise<Outcome<FileDiff>> {
    const request = { ...this.base, path: file.path, untracked: file.status === "untracked" };
    return retryingBusy(() => this.client.call("read_workspace_file_diff", { request }));
  }

  stage(paths: string[]) {
    return retryingBusy(() => this.client.call("stage_workspace_changes", { request: { ...this.base, paths } }));
  }

  unstage(paths: string[]) {
    return retryingBusy(() => this.client.call("unstage_workspace_changes", { request: { ...this.base, paths } }));
  }

  discard(paths: string[]) {
    return retryingBusy(() => this.client.call("discard_workspace_changes", { request: { ...this.base, paths } }));
  }

  stageAll() {
    return retryingBusy(() => this.client.call("stage_all_workspace_changes", { request: this.base }));
  }

  commit(message: string, stageAll: boolean) {
    return retryingBusy(() => this.client.call("commit_workspace_changes", { request: { ...this.base, message, stageAll } }));
  }

  pull() {
    return retryingBusy(() => this.client.call("pull_workspace_changes", { request: this.base }));
  }

  push() {
    return retryingBusy(() => this.client.call("push_workspace_changes", { request: this.base }));
  }
}

const kForbiddenControl = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/u;

export const utf8Bytes = (text: string) => new TextEncoder().encode(text).length;

// Why the core would refuse `message` as a commit message, or null: it is
// trimmed, must keep 1 to 8,192 bytes and hold no control character other
// than tab, line feed and carriage return.
export function commitMessageRefusal(message: string): string | null {
  const trimmed = message.trim();
  if (trimmed.length === 0 || utf8Bytes(trimmed) > kMaxCommitBytes || kForbiddenControl.test(trimmed)) {
    return kCommitMessageRefusal;
  }
  return null;
}

// A repository path as the workspace folder sees it: the workspace's place
// in the repository (`prefix`, empty or ending in "/") taken off, and a path
// outside that folder climbing out of it with "..".
export function workspacePath(path: string, prefix: string): string {
  if (prefix === "" || path.startsWith(prefix)) return path.slice(prefix.length);
  const from = prefix.split("/").filter(Boolean);
  const to = path.split("/");
  let shared = 0;
  while (shared < from.length && shared < to.length - 1 && from[shared] === to[shared]) shared++;
  return [...from.slice(shared).map(() => ".."), ...to.slice(shared)].join("/");
}

export interface Groups {
  staged: ChangedFile[];
  unstaged: ChangedFile[];
}

export type Group = keyof Groups;

// A selected row: its group and the file's repository path.
export const rowKey = (group: Group, file: ChangedFile) => `${group}:${file.path}`;

// A file with staged and unstaged changes shows in both groups.
export function groupsOf(view: ChangesView): Groups {
  return { staged: view.files.filter((f) => f.staged), unstaged: view.files.filter((f) => f.unstaged) };
}

// The letters of git's own short status: "?" for a file git does not know,
// "U" for one it has not merged.
export const kStatusLetters: Record<ChangedFile["status"], string> = {
  modified: "M",
  added: "A",
  deleted: "D",
  renamed: "R",
  untracked: "?",
  conflicted: "U",
};

export const kStatusNames: Record<ChangedFile["status"], string> = {
  modified: "Modified",
  added: "Added",
  deleted: "Deleted",
  renamed: "Renamed",
  untracked: "Untracked",
  conflicted: "Conflict: not merged",
};

// What the pane says while git's status lists files it has not merged.
export function mergeSentence(conflicts: number): string {
  const files = conflicts === 1 ? "1 file has conflicts" : `${conflicts} files have conflicts`;
  return `A merge is in progress: ${files}. Resolve them, stage the files and commit to finish it.`;
}

// The lines git writes around each side of a conflict; "=======" alone is
// not taken for one, since text underlines a heading so.
const kConflictMarker = /^(?:<{7}|>{7})(?: |$)/;

// Whether a file's diff shows conflict markers in its text as it is now (a
// diff cut at its cap may hold more below: it answers true too).
export function mayHoldConflictMarkers(diff: FileDiff): boolean {
  return diff.truncated || diff.lines.some((line) => (line.kind === "added" || line.kind === "context") && kConflictMarker.test(line.text));
}
