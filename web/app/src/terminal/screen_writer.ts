// Output on its way to a pane's screen. The screen parses one write at a
// time; what arrives meanwhile is joined and handed over as one write once
// the previous one is parsed. The screen draws a frame between two writes, so
// on a fast producer each frame follows a large piece of output rather than
// one answer of the core, and far less of the page's time goes into drawing
// frames nobody can read. A keystroke's echo on an idle screen goes out at
// once, as before.
//
// It also tells the output loop when to wait: `write` settles at once while
// the screen holds at most the high-water mark of unparsed bytes, and
// otherwise once it is down to the low-water mark.
//
// A hidden pane's screen (a tab not shown) is fed at a bounded rate, in
// pieces, so that a flood in a tab nobody sees leaves the page's thread to
// the panes that are seen; the output loop then waits for every write, and
// what the screen has not taken stays in the core, whose back-pressure holds
// the producer. Shown again, the screen takes what waits at once.

import type { TerminalView } from "./terminal_view";

// Bytes the screen may hold unparsed before the output loop waits for it;
// it resumes once the screen is down to the low mark.
export const kPaintHighWater = 512 * 1024;
export const kPaintLowWater = 128 * 1024;

// What a hidden screen parses at most: this many bytes a second, in pieces
// of at most `kHiddenPieceBytes`. The output loop waits for each answer to be
// parsed, so the largest answer (a screen replay of about 1.5 MiB) must take
// well under the 3 seconds after which the core counts a reader as gone.
export const kHiddenBytesPerSecond = 1024 * 1024;
export const kHiddenPieceBytes = 64 * 1024;

export interface PaceClock {
  now(): number;
  // Runs `task` once after `ms`; the function returned cancels it.
  after(ms: number, task: () => void): () => void;
}

export const systemPaceClock: PaceClock = {
  now: () => performance.now(),
  after: (ms, task) => {
    const timer = setTimeout(task, ms);
    return () => clearTimeout(timer);
  },
};

export class ScreenWriter {
  private queued: Uint8Array[] = [];
  private writing = false;
  private unparsed = 0;
  private resume: (() => void) | null = null;
  private hidden = false;
  private closed = false;
  // While hidden: when the next piece may go, and the timer that sends it.
  private nextPieceAt = 0;
  private cancelPiece: (() => void) | null = null;
  // Bytes ever handed to `write` and ever parsed, and who waits for the
  // screen to have parsed a given count.
  private given = 0;
  private parsed = 0;
  private waiters: { upTo: number; resolve: () => void }[] = [];

  constructor(
    private readonly view: Pick<TerminalView, "write">,
    private readonly clock: PaceClock = systemPaceClock,
  ) {}

  write(bytes: Uint8Array): Promise<void> | void {
    if (this.closed) return;
    this.unparsed += bytes.length;
    this.given += bytes.length;
    this.queued.push(bytes);
    this.flush();
    if (this.unparsed <= (this.hidden ? 0 : kPaintHighWater)) return;
    return new Promise<void>((resume) => (this.resume = resume));
  }

  setHidden(hidden: boolean): void {
    if (hidden === this.hidden || this.closed) return;
    this.hidden = hidden;
    if (hidden) return;
    this.cancelPiece?.();
    this.cancelPiece = null;
    this.flush();
    if (this.unparsed <= kPaintLowWater) this.wake();
  }

  // Settles once the screen has parsed every byte written so far (at once
  // when it has, and when the pane closes).
  painted(): Promise<void> {
    if (this.closed || this.parsed >= this.given) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push({ upTo: this.given, resolve }));
  }

  // The pane is closing: nothing more is painted, and a waiting output loop
  // goes on.
  release(): void {
    this.closed = true;
    this.cancelPiece?.();
    this.cancelPiece = null;
    this.queued = [];
    this.wake();
    for (const { resolve } of this.waiters.splice(0)) resolve();
  }

  private wake() {
    const resume = this.resume;
    this.resume = null;
    resume?.();
  }

  private flush() {
    if (this.writing || this.cancelPiece !== null || this.queued.length === 0) return;
    const bytes = this.hidden ? this.nextPiece() : take(this.queued, Infinity);
    if (bytes === null) return;
    this.writing = true;
    // The screen may parse at once and call back before `write` returns.
    this.view.write(bytes, () => {
      this.writing = false;
      this.unparsed -= bytes.length;
      this.parsed += bytes.length;
      if (this.closed) return;
      this.settleWaiters();
      this.flush();
      if (this.unparsed <= (this.hidden ? 0 : kPaintLowWater)) this.wake();
    });
  }

  private settleWaiters() {
    if (this.waiters.length === 0) return;
    const waiting = this.waiters;
    this.waiters = waiting.filter((waiter) => waiter.upTo > this.parsed);
    for (const waiter of waiting) if (waiter.upTo <= this.parsed) waiter.resolve();
  }

  // The next piece a hidden screen may take now, or null when its rate says
  // wait (a timer then sends it).
  private nextPiece(): Uint8Array | null {
    const now = this.clock.now();
    if (now < this.nextPieceAt) {
      this.cancelPiece = this.clock.after(this.nextPieceAt - now, () => {
        this.cancelPiece = null;
        this.flush();
      });
      return null;
    }
    const piece = take(this.queued, kHiddenPieceBytes);
    this.nextPieceAt = now + (piece.length * 1000) / kHiddenBytesPerSecond;
    return piece;
  }
}

// Takes up to `limit` bytes off the front of `chunks`, as one array.
function take(chunks: Uint8Array[], limit: number): Uint8Array {
  const [first] = chunks;
  if (first.length > limit) {
    chunks[0] = first.subarray(limit);
    return first.subarray(0, limit);
  }
  if (chunks.length === 1 || first.length === limit) return chunks.shift()!;
  let size = 0;
  for (const chunk of chunks) {
    size += chunk.length;
    if (size >= limit) break;
  }
  const joined = new Uint8Array(Math.min(size, limit));
  for (let at = 0; at < joined.length; ) {
    const chunk = chunks[0];
    const part = Math.min(chunk.length, joined.length - at);
    joined.set(part === chunk.length ? chunk : chunk.subarray(0, part), at);
    at += part;
    if (part === chunk.length) chunks.shift();
    else chunks[0] = chunk.subarray(part);
  }
  return joined;
}
