// The output loop of one terminal pane over `read_terminal_output`, a
// long-poll: the core answers at once when output is queued and otherwise
// waits up to a second before it answers "idle".
//
// It never falls behind a fast producer: the next read is sent as soon as an
// answer arrives, before that answer's bytes are handed to the screen, so the
// round trip overlaps the painting; and while answers come back large (the
// producer is ahead) a second read goes out beside it, so one answer's trip
// overlaps the next. The core serves one read of a terminal at a time, but
// two answers can cross on their way back: the numbers of the answers put
// them back in order. The screen holds the loop back only when it has more
// than its high-water mark of bytes still to paint.
// It never spins when idle: an idle answer that came back much sooner than
// the core's wait (a core that does not wait) delays the next read, so an
// idle pane costs a few reads a second at most.

import type { Failure, Outcome } from "../bridge/failure";
import { type ExitStatus, type ReadAnswer, decodeBase64 } from "./terminal_commands";

export interface OutputSink {
  // Paints the bytes; the loop waits for the returned promise before it
  // hands over the next bytes.
  write(bytes: Uint8Array): Promise<void> | void;
  exited(status: ExitStatus): void;
  // The loop stopped on a failed read.
  failed(failure: Failure): void;
}

export interface PumpClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

export const systemClock: PumpClock = {
  now: () => performance.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

// An idle answer sooner than this after its request did not wait.
export const kQuickIdleMs = 250;

// An answer at least this large (in bytes of output) says the producer is
// ahead of the pane: the loop then keeps two reads out.
export const kReadAheadBytes = 32 * 1024;

type Arrival = { id: number; sentAt: number; outcome: Outcome<ReadAnswer> };
type Numbered = Extract<ReadAnswer, { sequence: number }>;

export class OutputPump {
  private running = false;
  private stopped: Promise<void> = Promise.resolve();
  // The newest sequence number painted; replayed chunks up to it were
  // already painted by this pane and are skipped.
  private painted = -1;
  // The number the next answer carries when answers come in order; unknown
  // until the first numbered answer.
  private expected: number | null = null;
  private readonly inFlight = new Map<number, Promise<Arrival>>();
  private nextRead = 0;

  constructor(
    private readonly read: () => Promise<Outcome<ReadAnswer>>,
    private readonly sink: OutputSink,
    private readonly clock: PumpClock = systemClock,
  ) {}

  get lastSequence(): number {
    return this.painted;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.stopped = this.loop();
  }

  // Stops after the reads in flight; settles once the loop has ended.
  stop(): Promise<void> {
    this.running = false;
    return this.stopped;
  }

  private send() {
    const id = this.nextRead++;
    const sentAt = this.clock.now();
    this.inFlight.set(id, this.read().then((outcome) => ({ id, sentAt, outcome })));
  }

  private async loop(): Promise<void> {
    this.send();
    // An answer that came back before one sent earlier: it waits for that one.
    let held: Numbered | null = null;
    while (this.running) {
      const { id, sentAt, outcome } = await Promise.race(this.inFlight.values());
      this.inFlight.delete(id);
      if (!this.running) return;
      if (!outcome.ok) {
        this.running = false;
        this.sink.failed(outcome.failure);
        return;
      }
      const answer = outcome.value;
      // Past the number expected while an earlier read is still out: that
      // read carries the answer in between.
      const early = answer.kind !== "idle" && this.expected !== null && answer.sequence > this.expected;
      if (early && held === null && this.inFlight.size > 0) {
        held = answer;
        continue;
      }
      const waiting = held;
      held = null;
      if (answer.kind === "idle" && waiting === null) {
        if (this.inFlight.size > 0) continue;
        const waited = this.clock.now() - sentAt;
        if (waited < kQuickIdleMs) await this.clock.sleep(kQuickIdleMs - waited);
        if (!this.running) return;
        this.send();
        continue;
      }
      const ready = waiting === null ? [answer] : ordered(waiting, answer);
      // Ask for more first, then paint.
      const ahead = ready.some((next) => next.kind === "output" && outputBytes(next) >= kReadAheadBytes);
      if (!ready.some((next) => next.kind === "exited")) {
        while (this.inFlight.size < (ahead ? 2 : 1)) this.send();
      }
      for (const next of ready) {
        if (!(await this.deliver(next))) return;
      }
    }
  }

  // Hands one answer on; false once the loop has ended.
  private async deliver(answer: ReadAnswer): Promise<boolean> {
    if (answer.kind === "idle") return true;
    this.expected = answer.sequence + 1;
    if (answer.kind === "exited") {
      this.running = false;
      this.painted = Math.max(this.painted, answer.sequence);
      this.sink.exited(answer.status);
      return false;
    }
    if (answer.replay && answer.sequence <= this.painted) return true;
    this.painted = Math.max(this.painted, answer.sequence);
    await this.sink.write(decodeBase64(answer.bytesBase64));
    return this.running;
  }
}

// Two answers in the order of their numbers; an idle one carries nothing.
function ordered(held: Numbered, other: ReadAnswer): ReadAnswer[] {
  if (other.kind === "idle") return [held];
  return other.sequence < held.sequence ? [other, held] : [held, other];
}

// The bytes an output answer carries, from its Base64 length.
function outputBytes(answer: Extract<ReadAnswer, { kind: "output" }>): number {
  const text = answer.bytesBase64;
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  return (text.length / 4) * 3 - padding;
}
