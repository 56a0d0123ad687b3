// A stand-in for the shell's injected bridge: each command answers from a
// handler (a value, or a thrown failure), and every call is recorded.

import type { ShellBridge } from "../src/bridge/shell_bridge";

export type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements ShellBridge {
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];

  constructor(private readonly handlers: Record<string, Handler> = {}) {}

  on(command: string, handler: Handler): this {
    this.handlers[command] = handler;
    return this;
  }

  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ command, args });
    const handler = this.handlers[command];
    if (handler === undefined) throw { code: "invalid_request", message: "This request is not allowed from this surface." };
    return handler(args);
  }

  async listen(): Promise<() => Promise<void>> {
    return async () => {};
  }

  callsOf(command: string) {
    return this.calls.filter((call) => call.command === command);
  }
}

export function commandError(code: string, message: string): never {
  throw { code, message };
}
