// The output loop of one terminal pane over `read_terminal_output`, a
// long-poll: the core answers at once when output is queued and otherwise
// waits up to a second before it answers "idle".
//
// It never falls behind a fast producer: the next read is sent as soon as an
// answer arrives, before that answer's bytes are handed to the screen, so the
// round trip overlaps the painting; and while answers come back large (the
// producer is ahead) several reads stay out at once, so the core always has
// one to answer while the page is busy parsing: an answer is at most 64 KiB,
// and the page takes answers only between the screen's slices of work, so
// each read out adds one answer's worth to what one slice can be given. The
// core serves one read of a terminal at a time, but answers can cross on
// their way back: their numbers put them back in order. An answer that came
// early waits only for the reads that were out when it came, since a read
// sent later is served after it. The screen holds the loop back only when it
// has more than its high-water mark of bytes still to paint.
// A hidden pane's loop keeps one read out at most: its screen takes output
// at a bounded rate, and what it has not taken waits in the core.
// It never spins when idle: an idle answer that came back much sooner than
// the core's wait (a core that does not wait) delays the next read, so an
// idle pane costs a few reads a second at most.

import type { Failure, Outcome } from "../bridge/failure";
import type { ExitStatus, ReadAnswer } from "./terminal_commands";

export interface OutputSink {
  // Paints the bytes; the loop waits for the returned promise before it
  // hands over the next bytes.
  write(bytes: Uint8Array): Promise<void> | void;
  exited(status: ExitStatus): void;
  // The loop stopped on a failed read.
  failed(failure: Failure): void;
  // What the terminal replays to a pane that joins it comes first; this is
  // told once, when the first answer after it arrives (output, an exit, or
  // an idle answer when nothing else is on its way).
  caughtUp?(): void;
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
// ahead of the pane: the loop then keeps `kReadsAhead` reads out.
export const kReadAheadBytes = 32 * 1024;
export const kReadsAhead = 8;

type Arrival = { id: number; sentAt: number; outcome: Outcome<ReadAnswer> };
type Numbered = Extract<ReadAnswer, { sequence: number }>;
// An answer past the number expected, and the reads that were out when it
// came: any of them may carry the numbers before it.
type Early = { answer: Numbered; before: Set<number> };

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
  // Early answers, lowest number first.
  private early: Early[] = [];
  private hidden = false;
  private replaying = true;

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

  // A hidden pane reads no further ahead than one read.
  setHidden(hidden: boolean): void {
    this.hidden = hidden;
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
    while (this.running) {
      const { id, sentAt, outcome } = await Promise.race(this.inFlight.values());
      this.inFlight.delete(id);
      if (!this.running) return;
      if (!outcome.ok) {
        this.running = false;
        this.sink.failed(outcome.failure);
        return;
      }
      for (const held of this.early) held.before.delete(id);
      const answer = outcome.value;
      const ready = this.take(answer);
      if (answer.kind === "idle" && ready.length === 0) {
        if (this.inFlight.size > 0) continue;
        if (this.early.length === 0) this.replayEnded();
        const waited = this.clock.now() - sentAt;
        if (waited < kQuickIdleMs) await this.clock.sleep(kQuickIdleMs - waited);
        if (!this.running) return;
        this.send();
        continue;
      }
      // Ask for more first, then paint.
      const ended = [answer, ...ready, ...this.early.map((held) => held.answer)].some((next) => next.kind === "exited");
      if (!ended) {
        const ahead =
          !this.hidden && [answer, ...ready].some((next) => next.kind === "output" && next.bytes.length >= kReadAheadBytes);
        while (this.inFlight.size < (ahead ? kReadsAhead : 1)) this.send();
      }
      for (const next of ready) {
        if (!(await this.deliver(next))) return;
      }
    }
  }

  // The answers to hand on now, in order: `answer` unless it came early
  // (it is then held), and after it each held answer that is next or whose
  // earlier reads have all come back.
  private take(answer: ReadAnswer): ReadAnswer[] {
    let expected = this.expected;
    const ready: ReadAnswer[] = [];
    if (answer.kind !== "idle") {
      if (expected !== null && answer.sequence > expected && this.inFlight.size > 0) {
        this.hold({ answer, before: new Set(this.inFlight.keys()) });
      } else {
        ready.push(answer);
        expected = answer.sequence + 1;
      }
    }
    while (this.early.length > 0) {
      const [first] = this.early;
      if (expected !== null && first.answer.sequence > expected && first.before.size > 0) break;
      this.early.shift();
      ready.push(first.answer);
      expected = first.answer.sequence + 1;
    }
    return ready;
  }

  private hold(held: Early) {
    const at = this.early.findIndex((other) => other.answer.sequence > held.answer.sequence);
    this.early.splice(at < 0 ? this.early.length : at, 0, held);
  }

  private replayEnded() {
    if (!this.replaying) return;
    this.replaying = false;
    this.sink.caughtUp?.();
  }

  // Hands one answer on; false once the loop has ended.
  private async deliver(answer: ReadAnswer): Promise<boolean> {
    if (answer.kind === "idle") return true;
    this.expected = answer.sequence + 1;
    if (answer.kind === "exited" || !answer.replay) this.replayEnded();
    if (answer.kind === "exited") {
      this.running = false;
      this.painted = Math.max(this.painted, answer.sequence);
      this.sink.exited(answer.status);
      return false;
    }
    if (answer.replay && answer.sequence <= this.painted) return true;
    this.painted = Math.max(this.painted, answer.sequence);
    await this.sink.write(answer.bytes);
    return this.running;
  }
}
