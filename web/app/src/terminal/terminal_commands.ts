// The terminal commands as a pane calls them, with the checks of their
// replies.

import type { CommandClient } from "../bridge/command_client";
import type { ReplyOf } from "@vz/commands";

import { type Check, boolean, integer, nullable, object, oneOf, string } from "../bridge/check";
import type { Outcome } from "../bridge/failure";
import type { TerminalPreference } from "../shell/preferences";

// Who a terminal belongs to; the core checks it on every call after the
// start, so a pane sends the same owner each time. A plain shell belongs to
// its workspace; a seat of a workspace launch to its launch pane.
export type TerminalOwner =
  | { kind: "workspace"; workspaceId: string; profile: TerminalPreference }
  | { kind: "workspaceLaunch"; workspaceId: string; paneId: string; engine: string };

export type ExitStatus = { code: number | null; signal: string | null };

export type ReadAnswer =
  | { kind: "output"; sequence: number; bytesBase64: string; replay: boolean }
  | { kind: "exited"; sequence: number; status: ExitStatus }
  | { kind: "idle" };

const exitStatus = object({ code: nullable(integer()), signal: nullable(string) });

const readShape = object(
  { kind: oneOf(["output", "exited", "idle"] as const) },
  { sequence: integer(0), bytesBase64: string, replay: boolean, status: exitStatus },
);

// One answer of `read_terminal_output`; an "output" or "exited" answer
// without its members does not fit.
export const readAnswer: Check<ReadAnswer> = (value, path = "$") => {
  const answer = readShape(value, path);
  if (answer.kind === "idle") return { kind: "idle" };
  const sequence = integer(0)(answer.sequence, `${path}.sequence`);
  if (answer.kind === "output") {
    return { kind: "output", sequence, bytesBase64: string(answer.bytesBase64, `${path}.bytesBase64`), replay: answer.replay === true };
  }
  return { kind: "exited", sequence, status: exitStatus(answer.status, `${path}.status`) };
};

const startResult = object(
  { sessionId: string, attachedToExisting: boolean },
  { restore: object({ kind: string }, { reason: string }) },
);

export type StartResult = ReturnType<typeof startResult>;

export interface TerminalSize {
  columns: number;
  rows: number;
}

// The most one `write_terminal` call carries.
export const kMaxInputBytes = 1_048_576;

export class TerminalCommands {
  constructor(
    private readonly client: CommandClient,
    readonly sessionId: string,
    readonly owner: TerminalOwner,
  ) {}

  start(size: TerminalSize): Promise<Outcome<StartResult>> {
    return this.client.callWith("start_terminal", startResult, {
      request: { sessionId: this.sessionId, owner: this.owner, ...clampSize(size), confirmedByBuilder: true },
    });
  }

  read(): Promise<Outcome<ReadAnswer>> {
    return this.client.callWith("read_terminal_output", readAnswer, {
      request: { sessionId: this.sessionId, owner: this.owner },
    });
  }

  write(input: string): Promise<Outcome<null>> {
    return this.client.call("write_terminal", { request: { sessionId: this.sessionId, owner: this.owner, input } });
  }

  resize(size: TerminalSize): Promise<Outcome<null>> {
    return this.client.call("resize_terminal", {
      request: { sessionId: this.sessionId, owner: this.owner, ...clampSize(size) },
    });
  }

  // Types the dropped files' paths, quoted for the shell.
  insertPaths(paths: string[]): Promise<Outcome<null>> {
    return this.client.call("insert_terminal_drop_paths", {
      request: { sessionId: this.sessionId, owner: this.owner, paths },
    });
  }

  // Stores a pasted image and types its path.
  pasteImage(format: ImageFormat, bytesBase64: string): Promise<Outcome<null>> {
    return this.client.call("stage_terminal_clipboard_image", {
      request: { sessionId: this.sessionId, owner: this.owner, format, bytesBase64 },
    });
  }

  terminate(): Promise<Outcome<ReplyOf<"terminate_terminal">>> {
    return this.client.call("terminate_terminal", {
      request: { sessionId: this.sessionId, owner: this.owner },
    });
  }
}

function clampSize({ columns, rows }: TerminalSize): TerminalSize {
  const clamp = (n: number) => Math.min(Math.max(Math.floor(n) || 1, 1), 32767);
  return { columns: clamp(columns), rows: clamp(rows) };
}

export type ImageFormat = "png" | "jpeg" | "gif" | "webp" | "bmp";

// The image formats the core stages, by media type.
export function imageFormat(mediaType: string): ImageFormat | null {
  const formats: Record<string, ImageFormat> = {
    "image/png": "png",
    "image/jpeg": "jpeg",
    "image/gif": "gif",
    "image/webp": "webp",
    "image/bmp": "bmp",
  };
  return formats[mediaType.toLowerCase()] ?? null;
}

// The most files one drop types.
export const kMaxDropPaths = 20;

// The local paths of a drop's URI list ("text/uri-list": one URI a line,
// "#" lines are comments); other URIs are left out.
export function pathsFromUriList(list: string): string[] {
  const paths: string[] = [];
  for (const line of list.split(/\r?\n/)) {
    const uri = line.trim();
    if (uri === "" || uri.startsWith("#")) continue;
    try {
      const url = new URL(uri);
      if (url.protocol === "file:" && (url.host === "" || url.host === "localhost")) paths.push(decodeURIComponent(url.pathname));
    } catch {
      // Not a URI: nothing to type.
    }
  }
  return paths;
}

// Bytes to standard Base64.
export function encodeBase64(bytes: Uint8Array): string {
  let binary = "";
  const kChunk = 0x8000;
  for (let i = 0; i < bytes.length; i += kChunk) binary += String.fromCharCode(...bytes.subarray(i, i + kChunk));
  return btoa(binary);
}

// Standard Base64 to bytes; the engine's own decoder where it has one (it is
// several times faster on a busy terminal's output).
const nativeDecode = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

export function decodeBase64(text: string): Uint8Array {
  if (nativeDecode !== undefined) return nativeDecode(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
