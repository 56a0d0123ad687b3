// A stand-in for the shell's injected bridge: each command answers from a
// handler (a value, or a thrown failure), and every call is recorded.

import type { ShellBridge, ShellEvent } from "../src/bridge/shell_bridge";

export type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements ShellBridge {
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  // Set by a test whose shell hands a reply's bytes over raw.
  invokeBytes?: ShellBridge["invokeBytes"];

  constructor(private readonly handlers: Record<string, Handler> = {}) {}

  on(command: string, handler: Handler): this {
    this.handlers[command] = handler;
    return this;
  }

  // The handler a command answers from now (to wrap it).
  handlerOf(command: string): Handler {
    const handler = this.handlers[command];
    if (handler === undefined) throw new Error(`no handler for ${command}`);
    return handler;
  }

  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ command, args });
    const handler = this.handlers[command];
    if (handler === undefined) throw { code: "invalid_request", message: "This request is not allowed from this surface." };
    return handler(args);
  }

  private readonly listeners = new Map<string, Set<(event: ShellEvent) => void>>();

  async listen(event: string, callback: (event: ShellEvent) => void): Promise<() => Promise<void>> {
    const callbacks = this.listeners.get(event) ?? new Set();
    callbacks.add(callback);
    this.listeners.set(event, callbacks);
    return async () => {
      callbacks.delete(callback);
    };
  }

  // Sends an event of the core to the page's listeners.
  emit(event: string, payload: unknown) {
    for (const callback of this.listeners.get(event) ?? []) callback({ event, payload });
  }

  callsOf(command: string) {
    return this.calls.filter((call) => call.command === command);
  }
}

export function commandError(code: string, message: string): never {
  throw { code, message };
}
