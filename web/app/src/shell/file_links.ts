// Paths in text the window shows (a terminal's output, a chat) as links to
// the Files pane. A click asks the core which file of which workspace the
// text names (`resolve_file_link`, with where the text was shown); a found
// file is handed to whoever opens Files panes, and text that names no file
// is answered with the core's sentence. A ":line" or ":line:column" after a
// path, as compilers, tests and agents print them, is the window's own: the
// core is asked about the path alone, and the file opens at that line.

import type { ReplyOf } from "@vz/commands";

import type { CommandClient } from "../bridge/command_client";
import type { Outcome } from "../bridge/failure";

export type FileLink = ReplyOf<"resolve_file_link">;

// Where in the file a link points, when it says: lines and columns count
// from 1.
export interface FileSpot {
  line?: number;
  column?: number;
}

export type OpenedLink = FileLink & FileSpot;

export type FileLinkOrigin =
  | { kind: "terminal"; sessionId: string; owner: unknown }
  | { kind: "workspace"; workspaceId: string };

// Path-like words: names joined by "/", or a name with an extension, with an
// optional "/", "~/", "./" or "../" in front. Quotes and brackets around a
// word and a full stop ending a sentence are left out; a ":line:column"
// after it goes with the link; a word of an address ("://") is no path.
const kPath = /^(?:~\/|\.{1,2}\/|\/)?(?:[\w.@+-]+\/)*[\w@+-][\w.@+-]*$/;
const kNamed = /\/|\.[A-Za-z][A-Za-z0-9]*$/;
// ":12" or ":12:3" after a path (and the ":" a compiler puts after that).
const kSpot = /:(\d+)(?::(\d+))?:?$/;

export interface FoundLink {
  start: number;
  // The path, which the core is asked about.
  text: string;
  // The link as shown: the path and the place in the file after it.
  shown: string;
}

export function findFileLinks(line: string): FoundLink[] {
  const found: FoundLink[] = [];
  for (const word of line.matchAll(/\S+/g)) {
    if (word[0].includes("://")) continue;
    const lead = /^["'`(<[{]*/.exec(word[0])![0].length;
    const bare = word[0]
      .slice(lead)
      .replace(/["'`)>\]},;]+$/, "")
      .replace(/\.+$/, "");
    const spot = kSpot.exec(bare);
    const path = spot === null ? bare : bare.slice(0, spot.index);
    const text = path.replace(/[.:]+$/, "");
    if (text.length === 0 || text.length > 4096 || !kPath.test(text) || !kNamed.test(text) || /^[./~]+$/.test(text)) continue;
    const shown = spot !== null && text === path ? bare.replace(/:$/, "") : text;
    found.push({ start: word.index + lead, text, shown });
  }
  return found;
}

// A link's text split into the path and the place in the file after it.
export function splitSpot(candidate: string): { path: string } & FileSpot {
  const spot = kSpot.exec(candidate);
  if (spot === null || spot.index === 0) return { path: candidate };
  const line = Number(spot[1]);
  const column = spot[2] === undefined ? undefined : Number(spot[2]);
  if (!Number.isSafeInteger(line) || line < 1) return { path: candidate.slice(0, spot.index) };
  return { path: candidate.slice(0, spot.index), line, ...(column !== undefined && Number.isSafeInteger(column) && column >= 1 ? { column } : {}) };
}

export function resolveFileLink(client: CommandClient, origin: FileLinkOrigin, candidate: string): Promise<Outcome<FileLink>> {
  return client.call("resolve_file_link", { request: { supportedSchemaVersion: 1, origin, candidate } });
}

// A found file waits here until the panes of its workspace take it.
type Listener = (link: OpenedLink) => void;
let waiting: OpenedLink | null = null;
const listeners = new Set<Listener>();

export function openFileLink(link: OpenedLink): void {
  waiting = link;
  for (const listener of [...listeners]) listener(link);
}

// The waiting link of `workspaceId`, taken (null when there is none).
export function takeFileLink(workspaceId: string): OpenedLink | null {
  if (waiting?.workspaceId !== workspaceId) return null;
  const link = waiting;
  waiting = null;
  return link;
}

export function onFileLink(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Resolves `candidate` and opens the file it names, at the line it names;
// the core's sentence when it names none.
export async function followFileLink(client: CommandClient, origin: FileLinkOrigin, candidate: string): Promise<string | null> {
  const { path, ...spot } = splitSpot(candidate);
  const outcome = await resolveFileLink(client, origin, path);
  if (!outcome.ok) return outcome.failure.message;
  openFileLink({ ...outcome.value, ...spot });
  return null;
}
