import { describe, expect, it } from "vitest";

import type { Failure, Outcome } from "../bridge/failure";
import { OutputPump, type OutputSink, type PumpClock, kQuickIdleMs, kReadAheadBytes, kReadsAhead } from "./output_pump";
import type { ExitStatus, ReadAnswer } from "./terminal_commands";

const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
const output = (sequence: number, body: string, replay = false): ReadAnswer => ({
  kind: "output",
  sequence,
  bytes: new TextEncoder().encode(body),
  replay,
});

// A core whose answers the test gives one at a time; it records when each
// read was asked for.
class ScriptedCore {
  readonly asked: number[] = [];
  private waiting: { read: number; resolve: (answer: Outcome<ReadAnswer>) => void }[] = [];

  constructor(private readonly clock: ManualClock) {}

  read = (): Promise<Outcome<ReadAnswer>> => {
    const read = this.asked.push(this.clock.time) - 1;
    return new Promise((resolve) => this.waiting.push({ read, resolve }));
  };

  // Answers the oldest waiting read, or the one at `index`.
  answer(value: ReadAnswer | Failure, index = 0) {
    const [waiting] = this.waiting.splice(index, 1);
    if (waiting === undefined) throw new Error("no read is waiting");
    const failed = value.kind === "error" || value.kind === "unavailable";
    waiting.resolve(failed ? { ok: false, failure: value as Failure } : { ok: true, value: value as ReadAnswer });
  }

  // Answers the read that was asked for `read`-th (from 0).
  answerRead(read: number, value: ReadAnswer | Failure) {
    const index = this.waiting.findIndex((waiting) => waiting.read === read);
    if (index < 0) throw new Error(`read ${read} is not waiting`);
    this.answer(value, index);
  }

  get pending() {
    return this.waiting.length;
  }
}

class ManualClock implements PumpClock {
  time = 0;
  readonly sleeps: number[] = [];
  now = () => this.time;
  sleep = (ms: number) => {
    this.sleeps.push(ms);
    this.time += ms;
    return Promise.resolve();
  };
}

class RecordingSink implements OutputSink {
  painted: string[] = [];
  exits: ExitStatus[] = [];
  failures: Failure[] = [];
  hold: Promise<void> | null = null;
  write(bytes: Uint8Array) {
    this.painted.push(text(bytes));
    return this.hold ?? undefined;
  }
  exited(status: ExitStatus) {
    this.exits.push(status);
  }
  failed(failure: Failure) {
    this.failures.push(failure);
  }
}

// Lets the pump's promise chain run to its next wait.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function rig() {
  const clock = new ManualClock();
  const core = new ScriptedCore(clock);
  const sink = new RecordingSink();
  const pump = new OutputPump(core.read, sink, clock);
  return { clock, core, sink, pump };
}

describe("the output loop", () => {
  it("asks for more output before it paints the output it has", async () => {
    const { core, sink, pump } = rig();
    let release!: () => void;
    sink.hold = new Promise((resolve) => (release = resolve));
    pump.start();
    core.answer(output(0, "one"));
    await settle();
    // The screen still paints "one" and the next read is already out.
    expect(sink.painted).toEqual(["one"]);
    expect(core.asked.length).toBe(2);
    core.answer(output(1, "two"));
    await settle();
    expect(sink.painted).toEqual(["one"]);
    release();
    sink.hold = null;
    await settle();
    expect(sink.painted).toEqual(["one", "two"]);
    expect(core.pending).toBe(1);
  });

  it("paints a replay only past what this pane has painted", async () => {
    const { core, sink, pump } = rig();
    pump.start();
    for (const answer of [output(0, "a"), output(1, "b"), output(0, "a", true), output(1, "b", true), output(2, "c", true), output(3, "d")]) {
      core.answer(answer);
      await settle();
    }
    expect(sink.painted).toEqual(["a", "b", "c", "d"]);
    expect(pump.lastSequence).toBe(3);
  });

  it("does not spin on idle answers that came back at once", async () => {
    const { clock, core, pump } = rig();
    pump.start();
    for (let i = 0; i < 4; i++) {
      core.answer({ kind: "idle" });
      await settle();
    }
    expect(clock.sleeps).toEqual([kQuickIdleMs, kQuickIdleMs, kQuickIdleMs, kQuickIdleMs]);
    expect(core.asked).toEqual([0, 250, 500, 750, 1000]);
  });

  it("reads again at once after an idle answer that waited", async () => {
    const { clock, core, pump } = rig();
    pump.start();
    clock.time += 1000;
    core.answer({ kind: "idle" });
    await settle();
    expect(clock.sleeps).toEqual([]);
    expect(core.asked).toEqual([0, 1000]);
  });

  it.each<[string, ReadAnswer | Failure, (sink: RecordingSink) => unknown, unknown]>([
    ["an exit", { kind: "exited", sequence: 4, status: { code: 3, signal: null } }, (s) => s.exits, [{ code: 3, signal: null }]],
    [
      "a failed read",
      { kind: "error", code: "terminal_unavailable", message: "The requested terminal is not available on this system." },
      (s) => s.failures.map((f) => f.message),
      ["The requested terminal is not available on this system."],
    ],
  ])("ends on %s and reads no more", async (_, answer, seen, expected) => {
    const { core, sink, pump } = rig();
    pump.start();
    core.answer(output(0, "x"));
    await settle();
    core.answer(answer);
    await settle();
    expect(seen(sink)).toEqual(expected);
    expect(core.asked.length).toBe(2);
    expect(core.pending).toBe(0);
  });

  it("stops after the read in flight", async () => {
    const { core, sink, pump } = rig();
    pump.start();
    const stopped = pump.stop();
    core.answer(output(0, "late"));
    await stopped;
    expect(sink.painted).toEqual([]);
    expect(core.asked.length).toBe(1);
  });

  it("keeps several reads out while answers come back full, and one once they are small", async () => {
    const { core, sink, pump } = rig();
    pump.start();
    core.answer(output(0, "x".repeat(kReadAheadBytes)));
    await settle();
    expect(core.pending).toBe(kReadsAhead);
    core.answer(output(1, "x".repeat(kReadAheadBytes)));
    await settle();
    expect(core.pending).toBe(kReadsAhead);
    // Small answers ask for nothing more while other reads are still out.
    const pending: number[] = [];
    for (let sequence = 2; sequence < 2 + kReadsAhead; sequence++) {
      core.answer(output(sequence, "small"));
      await settle();
      pending.push(core.pending);
    }
    expect(pending).toEqual([...Array.from({ length: kReadsAhead - 1 }, (_, i) => kReadsAhead - 1 - i), 1]);
    expect(sink.painted.map((piece) => piece.length)).toEqual([kReadAheadBytes, kReadAheadBytes, ...Array(kReadsAhead).fill(5)]);
  });

  it("keeps one read out while its pane is hidden, and reads ahead again once shown", async () => {
    const { core, pump } = rig();
    pump.setHidden(true);
    pump.start();
    const pending: number[] = [];
    for (let sequence = 0; sequence < 3; sequence++) {
      if (sequence === 2) pump.setHidden(false);
      core.answer(output(sequence, "x".repeat(kReadAheadBytes)));
      await settle();
      pending.push(core.pending);
    }
    expect(pending).toEqual([1, 1, kReadsAhead]);
  });

  it.each<[string, ReadAnswer, ReadAnswer, string[], number]>([
    ["output that overtook output", output(2, "second"), output(1, "first"), ["first", "second"], 0],
    ["an exit that overtook output", { kind: "exited", sequence: 2, status: { code: 0, signal: null } }, output(1, "last"), ["last"], 1],
    // Nothing filled the gap: the held answer goes on rather than wait.
    ["output whose partners came back idle", output(2, "next"), { kind: "idle" }, ["next"], 0],
  ])("puts %s back in order", async (_, overtaking, overtaken, painted, exits) => {
    const { core, sink, pump } = rig();
    pump.start();
    core.answer(output(0, "x".repeat(kReadAheadBytes)));
    await settle();
    // Several reads are out; the second answers first and waits for the
    // others.
    core.answerRead(2, overtaking);
    await settle();
    expect(sink.painted.length).toBe(1);
    core.answerRead(1, overtaken);
    await settle();
    if (overtaken.kind === "idle") {
      expect(sink.painted.length).toBe(1);
      for (let read = 3; read <= kReadsAhead; read++) core.answerRead(read, { kind: "idle" });
      await settle();
    }
    expect(sink.painted.slice(1)).toEqual(painted);
    expect(sink.exits.length).toBe(exits);
  });

  it.each<[string, number[]]>([
    ["in order", [1, 2, 3, 4]],
    ["backwards", [4, 3, 2, 1]],
    ["the last first", [4, 1, 2, 3]],
    ["shuffled", [2, 4, 1, 3]],
    ["in pairs swapped", [3, 4, 1, 2]],
  ])("paints four answers that came back %s in the order of their numbers", async (_, arrivals) => {
    const { core, sink, pump } = rig();
    pump.start();
    core.answer(output(0, "x".repeat(kReadAheadBytes)));
    await settle();
    // Read n carries sequence n (the reads after the fourth stay out); each
    // answer is small, so no read is added.
    for (const sequence of arrivals) {
      core.answerRead(sequence, output(sequence, `s${sequence}`));
      await settle();
    }
    expect(sink.painted.slice(1)).toEqual(["s1", "s2", "s3", "s4"]);
    expect(core.pending).toBe(kReadsAhead - 4);
  });

  it("holds an early answer only for the reads that were out when it came", async () => {
    const { core, sink, pump } = rig();
    pump.start();
    core.answer(output(0, "x".repeat(kReadAheadBytes)));
    await settle();
    // The last read out brings number 3, full, while the others are out: it
    // waits for them, and a read goes out in its place.
    const last = kReadsAhead;
    const three = "3".repeat(kReadAheadBytes);
    core.answerRead(last, output(3, three));
    await settle();
    expect(core.asked.length).toBe(kReadsAhead + 2);
    core.answerRead(1, output(1, "one"));
    await settle();
    for (let read = 2; read < last; read++) core.answerRead(read, { kind: "idle" });
    await settle();
    // Number 2 never came; the read sent after number 3 is still out and
    // is not waited for. Number 3 was full, so reads are kept out again.
    expect(sink.painted.slice(1)).toEqual(["one", three]);
    expect(core.pending).toBe(kReadsAhead);
  });

  it("paints an answer that came in order at once, beside a read still out", async () => {
    const { core, sink, pump } = rig();
    pump.start();
    core.answer(output(0, "x".repeat(kReadAheadBytes)));
    await settle();
    core.answer(output(1, "echo"), 1);
    await settle();
    expect(sink.painted.slice(1)).toEqual(["echo"]);
  });
});
