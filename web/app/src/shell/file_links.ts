// Paths in text the window shows (a terminal's output, a chat) as links to
// the Files pane. A click asks the core which file of which workspace the
// text names (`resolve_file_link`, with where the text was shown); a found
// file is handed to whoever opens Files panes, and text that names no file
// is answered with the core's sentence.

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";

export type FileLink = ReplyOf<"resolve_file_link">;

export type FileLinkOrigin =
  | { kind: "terminal"; sessionId: string; owner: unknown }
  | { kind: "workspace"; workspaceId: string };

// Path-like words: names joined by "/", or a name with an extension, with an
// optional "/", "~/", "./" or "../" in front. Quotes and brackets around a
// word, a ":line:column" after it and a full stop ending a sentence are left
// out; a word of an address ("://") is no path.
const kPath = /^(?:~\/|\.{1,2}\/|\/)?(?:[\w.@+-]+\/)*[\w@+-][\w.@+-]*$/;
const kNamed = /\/|\.[A-Za-z][A-Za-z0-9]*$/;

export interface FoundLink {
  start: number;
  text: string;
}

export function findFileLinks(line: string): FoundLink[] {
  const found: FoundLink[] = [];
  for (const word of line.matchAll(/\S+/g)) {
    if (word[0].includes("://")) continue;
    const lead = /^["'`(<[{]*/.exec(word[0])![0].length;
    const text = word[0]
      .slice(lead)
      .replace(/["'`)>\]},;]+$/, "")
      .replace(/(?::\d+)+:?$/, "")
      .replace(/[.:]+$/, "");
    if (text.length === 0 || text.length > 4096 || !kPath.test(text) || !kNamed.test(text) || /^[./~]+$/.test(text)) continue;
    found.push({ start: word.index + lead, text });
  }
  return found;
}

export function resolveFileLink(client: CommandClient, origin: FileLinkOrigin, candidate: string): Promise<Outcome<FileLink>> {
  return client.call("resolve_file_link", { request: { supportedSchemaVersion: 1, origin, candidate } });
}

// A found file waits here until a Files pane of its workspace takes it.
type Listener = (link: FileLink) => void;
let waiting: FileLink | null = null;
const listeners = new Set<Listener>();

export function openFileLink(link: FileLink): void {
  waiting = link;
  for (const listener of [...listeners]) listener(link);
}

// Whether a link of `workspaceId` waits for a Files pane (its workspace's
// panes opened after the link was followed).
export function fileLinkWaits(workspaceId: string): boolean {
  return waiting?.workspaceId === workspaceId;
}

// The waiting link of `workspaceId`, taken (null when there is none).
export function takeFileLink(workspaceId: string): FileLink | null {
  if (waiting?.workspaceId !== workspaceId) return null;
  const link = waiting;
  waiting = null;
  return link;
}

export function onFileLink(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Resolves `candidate` and opens the file it names; the core's sentence
// when it names none.
export async function followFileLink(client: CommandClient, origin: FileLinkOrigin, candidate: string): Promise<string | null> {
  const outcome = await resolveFileLink(client, origin, candidate);
  if (!outcome.ok) return outcome.failure.message;
  openFileLink(outcome.value);
  return null;
}
