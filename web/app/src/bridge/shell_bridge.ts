// The page side of the shell's command channel. The shell injects it into
// pages of the application origin as `window.__VZ_SHELL__`; a page opened
// anywhere else (a plain browser, a test) has none.

export interface ShellEvent {
  event: string;
  payload: unknown;
}

export interface ShellBridge {
  // Settles with the command's reply, or rejects with the failure the shell
  // or the command answered ({code, message} when well formed).
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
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
