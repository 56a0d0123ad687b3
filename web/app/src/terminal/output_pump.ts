// The output loop of one terminal pane over `read_terminal_output`, a
// long-poll: the core answers at once when output is queued and otherwise
// waits up to a second before it answers "idle".
//
// It never falls behind a fast producer: the next read is sent as soon as an
// answer arrives, before that answer's bytes are handed to the screen, so the
// round trip overlaps the painting; the screen holds the loop back only when
// it has more than its high-water mark of bytes still to paint.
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

export class OutputPump {
  private running = false;
  private stopped: Promise<void> = Promise.resolve();
  // The newest sequence number painted; replayed chunks up to it were
  // already painted by this pane and are skipped.
  private painted = -1;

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

  // Stops after the read in flight; settles once the loop has ended.
  stop(): Promise<void> {
    this.running = false;
    return this.stopped;
  }

  private async loop(): Promise<void> {
    let sentAt = this.clock.now();
    let next = this.read();
    while (this.running) {
      const outcome = await next;
      if (!this.running) return;
      if (!outcome.ok) {
        this.running = false;
        this.sink.failed(outcome.failure);
        return;
      }
      const answer = outcome.value;
      if (answer.kind === "exited") {
        this.running = false;
        this.painted = Math.max(this.painted, answer.sequence);
        this.sink.exited(answer.status);
        return;
      }
      if (answer.kind === "idle") {
        const waited = this.clock.now() - sentAt;
        if (waited < kQuickIdleMs) await this.clock.sleep(kQuickIdleMs - waited);
        if (!this.running) return;
        sentAt = this.clock.now();
        next = this.read();
        continue;
      }
      // Output: ask for more first, then paint.
      sentAt = this.clock.now();
      next = this.read();
      if (answer.replay && answer.sequence <= this.painted) continue;
      this.painted = Math.max(this.painted, answer.sequence);
      await this.sink.write(decodeBase64(answer.bytesBase64));
    }
  }
}
