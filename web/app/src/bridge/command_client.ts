// The typed client over the shell's command channel. Command names, argument
// names and the records of requests and replies come from the contract
// generated from the core's command catalog (@vz/commands), so a call the
// catalog does not have, or a use of a member a record lacks, does not
// compile; every reply goes through its generated run-time check before a
// screen sees it.

import {
  type CommandName,
  type ReplyOf,
  type RequestOf,
  type commandArguments,
  commandReplies,
} from "@vz/commands";

import { type Check, ReplyShapeError } from "./check";
import { type Failure, type Outcome, failureFrom, kUnavailableMessage, kUnreadableReplyMessage } from "./failure";
import { type BytesReply, type ShellBridge, shellBridge } from "./shell_bridge";

type ArgumentNames<C extends CommandName> = (typeof commandArguments)[C][number];

// The named arguments of a command, untyped (callWith).
export type CommandArguments<C extends CommandName> = { readonly [K in ArgumentNames<C>]: unknown };

// Commands without front-end arguments take none at the call site either.
type ArgumentList<C extends CommandName> = (typeof commandArguments)[C] extends readonly []
  ? []
  : [args: RequestOf<C>];
type LooseArgumentList<C extends CommandName> = (typeof commandArguments)[C] extends readonly []
  ? []
  : [args: CommandArguments<C>];

// The nine commands of the shell itself: event subscription, the controls
// of a window without a native title bar and its urgency hint.
export type ShellCommand =
  | "plugin:event|listen"
  | "plugin:event|unlisten"
  | "plugin:window|close"
  | "plugin:window|internal_toggle_maximize"
  | "plugin:window|is_maximized"
  | "plugin:window|minimize"
  | "plugin:window|request_user_attention"
  | "plugin:window|start_dragging"
  | "plugin:window|toggle_maximize";

// The long polls: always out while a screen follows something.
const kLongPolls: ReadonlySet<string> = new Set([
  "read_terminal_output",
  "read_chat_turn_updates",
  "read_agent_chat_turn_updates",
  "usage_meter_poll",
  "read_browser_surface",
  "notifications_poll",
]);

// Calls waiting for their answer, the long polls left out. Window tests
// read it (window.__vzPendingCalls): a page still waiting for the core on a
// busy machine has not failed yet.
let pendingCalls = 0;
if (typeof window !== "undefined" && !Object.hasOwn(window, "__vzPendingCalls")) {
  Object.defineProperty(window, "__vzPendingCalls", { get: () => pendingCalls, configurable: true });
}

export class CommandClient {
  constructor(private readonly bridge: ShellBridge | null = shellBridge()) {}

  get connected(): boolean {
    return this.bridge !== null;
  }

  // A command of the catalog: its request and reply as the core describes them.
  call<C extends CommandName>(command: C, ...args: ArgumentList<C>): Promise<Outcome<ReplyOf<C>>> {
    return this.send(command, commandReplies[command] as Check<ReplyOf<C>>, args[0] ?? {});
  }

  // A command whose reply the core does not describe yet, read with the
  // screen's own check.
  callWith<C extends CommandName, T>(command: C, reply: Check<T>, ...args: LooseArgumentList<C>): Promise<Outcome<T>> {
    return this.send(command, reply, args[0] ?? {});
  }

  // A command of the catalog whose reply carries bytes as the Base64 text
  // of `member`: the bytes come raw beside the reply where the shell can
  // hand them over so (the reply then leaves the member out), else null.
  callBytes<C extends CommandName>(
    command: C,
    member: string,
    ...args: ArgumentList<C>
  ): Promise<Outcome<{ reply: ReplyOf<C>; bytes: Uint8Array | null }>> {
    const check = commandReplies[command] as Check<ReplyOf<C>>;
    const withBytes = (answer: unknown) => {
      const { reply, bytes = null } = (answer ?? {}) as Partial<BytesReply>;
      if (bytes !== null && !(bytes instanceof Uint8Array)) throw new ReplyShapeError("$.bytes", "bytes");
      return { reply: check(reply), bytes };
    };
    return this.send(command, withBytes, args[0] ?? {}, member);
  }

  shell<T>(command: ShellCommand, reply: Check<T>, args: Record<string, unknown> = {}): Promise<Outcome<T>> {
    return this.send(command, reply, args);
  }

  // Subscribes to an event of the core; settles with the function that ends
  // the subscription (nothing to end without a shell).
  async listen(event: string, callback: (payload: unknown) => void): Promise<() => Promise<void>> {
    if (this.bridge === null) return async () => {};
    return this.bridge.listen(event, (received) => callback(received.payload));
  }

  private async send<T>(command: string, reply: Check<T>, args: object, bytesMember?: string): Promise<Outcome<T>> {
    if (this.bridge === null) return failed({ kind: "unavailable", message: kUnavailableMessage });
    let answer: unknown;
    const counted = !kLongPolls.has(command);
    if (counted) pendingCalls++;
    try {
      if (bytesMember === undefined) {
        answer = await this.bridge.invoke(command, { ...args });
      } else if (this.bridge.invokeBytes !== undefined) {
        answer = await this.bridge.invokeBytes(command, { ...args }, bytesMember);
      } else {
        answer = { reply: await this.bridge.invoke(command, { ...args }), bytes: null };
      }
    } catch (rejection) {
      return failed(failureFrom(rejection));
    } finally {
      if (counted) pendingCalls--;
    }
    try {
      return { ok: true, value: reply(answer) };
    } catch (error) {
      if (!(error instanceof ReplyShapeError)) throw error;
      console.error(`The reply of ${command} did not fit: ${error.message}`);
      return failed({ kind: "error", code: "invalid_reply", message: kUnreadableReplyMessage });
    }
  }
}

function failed<T>(failure: Failure): Outcome<T> {
  return { ok: false, failure };
}
