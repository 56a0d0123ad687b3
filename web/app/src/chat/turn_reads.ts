// The pace at which the window reads a running chat turn's news. The core
// answers a read as soon as it has news, so a fast engine left to itself
// brings one small reply after another, each a render of the growing reply
// that competes with what the user does meanwhile (typing in a pane beside
// it). A reply carries everything since the read before it, so reading less
// often loses nothing:
// - a chat on screen is read once per drawn frame, and its news shown at
//   most every other frame (NewsPace);
// - a chat no view shows is read a few times a second;
// - no read goes out, and no reply is taken in or shown, just after a key,
//   while the key's echo is on its way to the screen; keys in a row hold it
//   only so long.

// A chat no view shows is read this often.
export const kBackgroundReadMs = 250;
// After a key, the reads and replies wait this long...
export const kAfterKeyMs = 100;
// ...and keys in a row hold them no longer than this.
export const kKeyHoldCapMs = 250;
// A frame that does not come (a window not drawn) holds a read no longer.
const kFrameWaitCapMs = kBackgroundReadMs;

const views = new Map<string, number>();
const wakeups = new Map<string, Set<() => void>>();
let lastKeyAt = Number.NEGATIVE_INFINITY;
let keysHeard = false;

function hearKeys() {
  if (keysHeard || typeof window === "undefined") return;
  keysHeard = true;
  window.addEventListener("keydown", () => (lastKeyAt = performance.now()), { capture: true, passive: true });
}

// Marks the chat `threadId` as on screen until the returned function runs.
export function viewTurnsOf(threadId: string): () => void {
  hearKeys();
  views.set(threadId, (views.get(threadId) ?? 0) + 1);
  for (const wake of [...(wakeups.get(threadId) ?? [])]) wake();
  return () => {
    const left = (views.get(threadId) ?? 1) - 1;
    if (left > 0) views.set(threadId, left);
    else views.delete(threadId);
  };
}

function delay(ms: number, wakeOn: string | null = null): Promise<void> {
  return new Promise((resolve) => {
    const waiting = wakeOn === null ? undefined : (wakeups.get(wakeOn) ?? new Set<() => void>());
    const done = () => {
      clearTimeout(timer);
      waiting?.delete(done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    if (waiting !== undefined && wakeOn !== null) {
      waiting.add(done);
      wakeups.set(wakeOn, waiting);
    }
  });
}

// Settles once the next frame has been drawn, or after a while without one.
function nextFrameDrawn(): Promise<void> {
  return new Promise((resolve) => {
    let settled = false;
    const done = () => {
      if (settled) return;
      settled = true;
      clearTimeout(cap);
      cancelAnimationFrame(frame);
      resolve();
    };
    // The callback runs before the frame is drawn; the task after it, once it is.
    const frame = requestAnimationFrame(() => setTimeout(done, 0));
    const cap = setTimeout(done, kFrameWaitCapMs);
  });
}

// The time until which what has waited since `since` is held for the keys
// typed just now.
function quietAt(since: number): number {
  return Math.min(lastKeyAt + kAfterKeyMs, since + kKeyHoldCapMs);
}

async function quietAfterKeys() {
  const start = performance.now();
  for (;;) {
    const now = performance.now();
    const until = quietAt(start);
    if (now >= until) return;
    await delay(until - now);
  }
}

// Whether news that has waited since `since` is held at `now` for a key
// typed after it came, as a read and a reply are held.
function heldForKeys(since: number, now: number): boolean {
  return lastKeyAt >= since && now < quietAt(since);
}

// Before the read of the news after `afterSequence` of the turn in
// `threadId`. A turn's first read goes at once.
export async function beforeTurnRead(threadId: string, afterSequence: number): Promise<void> {
  hearKeys();
  if (afterSequence > 0) {
    if (views.has(threadId)) await nextFrameDrawn();
    else await delay(kBackgroundReadMs, threadId);
  }
  await quietAfterKeys();
}

// Before a reply that has come in is taken into the page.
export function beforeTurnReplyTaken(): Promise<void> {
  return quietAfterKeys();
}

// The shortest time between two takes of news, less a frame's jitter: about
// every other frame at 60 frames a second.
export const kNewsEveryMs = 32;
const kFrameJitterMs = 4;

// When the news of a chat on screen is shown (ChatView.tsx): the first at
// once, then at frames, at most every kNewsEveryMs, and not just after a key
// typed after it came; only the newest of what waits is shown. The last
// news (the turn's end) is shown at once.
export class NewsPace<News> {
  private frame: number | null = null;
  private held: { news: News; since: number } | null = null;
  private takenAt = Number.NEGATIVE_INFINITY;

  constructor(private readonly take: (news: News) => void) {
    hearKeys();
  }

  offer(news: News, last: boolean) {
    if (last) {
      this.stop();
      this.take(news);
      return;
    }
    const now = performance.now();
    this.held = { news, since: this.held?.since ?? now };
    if (this.frame === null) this.settle(now);
  }

  stop() {
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.frame = null;
    this.held = null;
  }

  // Shows the news held if it is due at `now`; looks again at the next frame
  // while news is held or was shown just now.
  private settle(now: number) {
    const held = this.held;
    if (held !== null) {
      if (now - this.takenAt >= kNewsEveryMs - kFrameJitterMs && !heldForKeys(held.since, now)) {
        this.takenAt = now;
        this.held = null;
        this.take(held.news);
      }
    } else if (now - this.takenAt >= kNewsEveryMs) {
      return;
    }
    this.frame = requestAnimationFrame((at) => {
      this.frame = null;
      this.settle(at);
    });
  }
}
