// When the window reads a followed Agent turn's news. The core answers a
// read as soon as there is news, so a streaming reply left to itself comes
// as one small reply after another, each a trip through the shell and a
// task on the page, competing with what the user does meanwhile (typing in
// a terminal beside it). A reply carries everything since the last one, so
// reading less often loses nothing: the chat on screen is read once per
// frame, a chat no screen shows a few times a second, and no read goes out
// or is taken in just after a key, while the key's echo is on its way to
// the screen.

import { afterPaint } from "./after_paint";

// A turn whose chat no screen shows is read this often.
export const kUnseenReadEveryMs = 400;
// After a key, the turn's reads wait this long (the echo's frame)...
export const kKeyQuietMs = 48;
// ...but none waits longer than this for keys in a row.
export const kLongestKeyHoldMs = 150;

const shown = new Map<string, number>();
const waiters = new Map<string, Set<() => void>>();
let lastKeyAt = -Infinity;
let listening = false;

function listenForKeys() {
  if (listening || typeof window === "undefined") return;
  listening = true;
  window.addEventListener("keydown", () => (lastKeyAt = performance.now()), { capture: true, passive: true });
}

// A chat view of `threadId` shows until the returned function is called.
export function showTurnsOf(threadId: string): () => void {
  shown.set(threadId, (shown.get(threadId) ?? 0) + 1);
  for (const wake of waiters.get(threadId) ?? []) wake();
  return () => {
    const left = (shown.get(threadId) ?? 1) - 1;
    if (left > 0) shown.set(threadId, left);
    else shown.delete(threadId);
  };
}

function sleep(ms: number, threadId: string | null = null): Promise<void> {
  return new Promise((resolve) => {
    let set: Set<() => void> | undefined;
    const done = () => {
      clearTimeout(timer);
      set?.delete(done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    if (threadId !== null) {
      set = waiters.get(threadId) ?? new Set();
      waiters.set(threadId, set);
      set.add(done);
    }
  });
}

// Waits out the keys typed just now, for at most kLongestKeyHoldMs.
async function quietAfterKeys() {
  const start = performance.now();
  for (;;) {
    const now = performance.now();
    const quietAt = lastKeyAt + kKeyQuietMs;
    if (now >= quietAt || now - start >= kLongestKeyHoldMs) return;
    await sleep(Math.min(quietAt, start + kLongestKeyHoldMs) - now);
  }
}

// Before a read after `afterSequence` of the turn in `threadId`; the turn's
// first read goes at once.
export async function beforeTurnRead(threadId: string, afterSequence: number): Promise<void> {
  listenForKeys();
  if (afterSequence > 0) {
    if (shown.has(threadId)) {
      // The frame that shows the last reply is drawn first.
      await new Promise<void>((resolve) => afterPaint(resolve));
    } else {
      // Cut short when a view of the chat opens.
      await sleep(kUnseenReadEveryMs, threadId);
    }
  }
  await quietAfterKeys();
}

// Before a reply that has come in is taken into the page.
export function afterTurnRead(): Promise<void> {
  return quietAfterKeys();
}
