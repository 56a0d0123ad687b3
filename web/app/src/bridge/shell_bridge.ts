// The page side of the shell's command channel. The shell injects it into
// pages of the application origin as `window.__VZ_SHELL__`; a page opened
// anywhere else (a plain browser, a test) has none.

export interface ShellEvent {
  event: string;
  payload: unknown;
}

export interface BytesReply {
  reply: unknown;
  bytes: Uint8Array | null;
}

export interface ShellBridge {
  // Settles with the command's reply, or rejects with the failure the shell
  // or the command answered ({code, message} when well formed).
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  // The same for a reply that carries bytes as the Base64 text of `member`:
  // the shell hands them over raw beside the reply, which then leaves the
  // member out (bytes null: the member, if any, stayed in the reply).
  invokeBytes?(command: string, args: Record<string, unknown>, member: string): Promise<BytesReply>;
  // Settles with a function that ends the subscription.
  listen(event: string, callback: (event: ShellEvent) => void): Promise<() => Promise<void>>;
}

declare global {
  interface Window {
    readonly __VZ_SHELL__?: ShellBridge;
  }
}

export function shellBridge(): ShellBridge | null {
  return typeof window !== "undefined" && window.__VZ_SHELL__ ? window.__VZ_SHELL__ : null;
}
