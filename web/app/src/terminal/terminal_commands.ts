// The terminal commands as a pane calls them, with the checks of their
// replies.

import type { CommandClient } from "../bridge/command_client";
import type { ReplyOf } from "@vz/commands";

import { ReplyShapeError } from "../bridge/check";
import { type Outcome, kUnreadableReplyMessage } from "../bridge/failure";
import type { TerminalPreference } from "../shell/preferences";
import { terminalEnded } from "../shell/running_terminals";
import { decodeBase64 } from "../shared/base64";

// Who a terminal belongs to; the core checks it on every call after the
// start, so a pane sends the same owner each time. A plain shell belongs to
// its workspace; a seat of a workspace launch to its launch pane.
export type TerminalOwner =
  | { kind: "workspace"; workspaceId: string; profile: TerminalPreference }
  | { kind: "workspaceLaunch"; workspaceId: string; paneId: string; engine: string }
  // A standing Agent's own pane.
  | { kind: "agent"; agentId: string; paneId: string }
  // An install, sign-in or prerequisite run of an agent program.
  | { kind: "agentInstall"; installId: string; engine: string };

export type ExitStatus = { code: number | null; signal: string | null };

export type ReadAnswer =
  | { kind: "output"; sequence: number; bytes: Uint8Array; replay: boolean }
  | { kind: "exited"; sequence: number; status: ExitStatus }
  | { kind: "idle" };

export type ReadReply = ReplyOf<"read_terminal_output">;

// The reply's member whose bytes the shell hands over raw.
const kOutputMember = "bytesBase64";

// One answer of `read_terminal_output` as the output loop takes it, with
// the output's bytes as the shell handed them over raw, if it did; an
// "output" or "exited" answer without its members does not fit.
export function readAnswer(reply: ReadReply, path = "$", raw: Uint8Array | null = null): ReadAnswer {
  if (reply.kind === "idle") return { kind: "idle" };
  if (reply.sequence === undefined) throw new ReplyShapeError(`${path}.sequence`, "a member");
  if (reply.kind === "output") {
    const bytes = raw ?? (reply.bytesBase64 === undefined ? undefined : decodeBase64(reply.bytesBase64));
    if (bytes === undefined) throw new ReplyShapeError(`${path}.${kOutputMember}`, "a member");
    return { kind: "output", sequence: reply.sequence, bytes, replay: reply.replay === true };
  }
  if (reply.status === undefined) throw new ReplyShapeError(`${path}.status`, "a member");
  return { kind: "exited", sequence: reply.sequence, status: { code: reply.status.code ?? null, signal: reply.status.signal ?? null } };
}

export type StartResult = ReplyOf<"start_terminal">;

// Sees the replies of a pane's start and reads (what the core says beside
// the output: whether the agent waits, the hand-back). Called on every read,
// so it must be cheap.
export interface TerminalObserver {
  started?(result: StartResult): void;
  read?(reply: ReadReply): void;
}

export interface TerminalSize {
  columns: number;
  rows: number;
}

// How a pane's terminal starts, where it does not start as a terminal of
// its own (an install terminal starts, and rejoins, through its install).
export type TerminalStarter = (size: TerminalSize) => Promise<Outcome<StartResult>>;

// The most one `write_terminal` call carries.
export const kMaxInputBytes = 1_048_576;

// The size this window last gave each terminal it has not seen end. What a
// terminal replays to a pane that rejoins it was written for that size.
const toldSizes = new Map<string, TerminalSize>();

export function toldSize(sessionId: string): TerminalSize | null {
  return toldSizes.get(sessionId) ?? null;
}

export class TerminalCommands {
  constructor(
    private readonly client: CommandClient,
    readonly sessionId: string,
    readonly owner: TerminalOwner,
    private readonly observer: TerminalObserver = {},
    private readonly starter: TerminalStarter | null = null,
  ) {}

  async start(size: TerminalSize): Promise<Outcome<StartResult>> {
    const told = clampSize(size);
    const outcome =
      this.starter !== null
        ? await this.starter(told)
        : await this.client.call("start_terminal", {
            request: { sessionId: this.sessionId, owner: this.owner, ...told, confirmedByBuilder: true },
          });
    if (outcome.ok) {
      toldSizes.set(this.sessionId, told);
      this.observer.started?.(outcome.value);
    }
    return outcome;
  }

  async read(): Promise<Outcome<ReadAnswer>> {
    const outcome = await this.client.callBytes("read_terminal_output", kOutputMember, {
      request: { sessionId: this.sessionId, owner: this.owner },
    });
    if (!outcome.ok) return outcome;
    if (outcome.value.reply.kind === "exited") toldSizes.delete(this.sessionId);
    this.observer.read?.(outcome.value.reply);
    try {
      return { ok: true, value: readAnswer(outcome.value.reply, "$", outcome.value.bytes) };
    } catch (error) {
      if (!(error instanceof ReplyShapeError)) throw error;
      console.error(`The reply of read_terminal_output did not fit: ${error.message}`);
      return { ok: false, failure: { kind: "error", code: "invalid_reply", message: kUnreadableReplyMessage } };
    }
  }

  write(input: string): Promise<Outcome<null>> {
    return this.client.call("write_terminal", { request: { sessionId: this.sessionId, owner: this.owner, input } });
  }

  async resize(size: TerminalSize): Promise<Outcome<null>> {
    const told = clampSize(size);
    const outcome = await this.client.call("resize_terminal", { request: { sessionId: this.sessionId, owner: this.owner, ...told } });
    if (outcome.ok) toldSizes.set(this.sessionId, told);
    return outcome;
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
    terminalEnded(this.sessionId);
    toldSizes.delete(this.sessionId);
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

