// Helpers for tests on vitest's fake timers.

import { vi } from "vitest";

// Whether `promise` has settled once the clock has moved on by `ms`.
export async function settledAfter(promise: Promise<void>, ms: number) {
  let settled = false;
  void promise.then(() => (settled = true));
  await vi.advanceTimersByTimeAsync(ms);
  return settled;
}

// A key pressed anywhere in the window.
export const key = () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
