import { describe, expect, it } from "vitest";

import {
  type PaceClock,
  ScreenWriter,
  kHiddenBytesPerSecond,
  kHiddenPieceBytes,
  kPaintHighWater,
  kPaintLowWater,
} from "./screen_writer";

const bytes = (text: string) => new TextEncoder().encode(text);
const text = (chunk: Uint8Array | string) => (typeof chunk === "string" ? chunk : new TextDecoder().decode(chunk));

// A screen that parses each write at once (as xterm does right after a
// keystroke) or only when the test says so.
class Screen {
  writes: string[] = [];
  private waiting: (() => void)[] = [];
  constructor(private readonly atOnce: boolean) {}
  write(chunk: Uint8Array | string, parsed?: () => void) {
    this.writes.push(text(chunk));
    if (this.atOnce) parsed?.();
    else if (parsed) this.waiting.push(parsed);
  }
  parse() {
    for (const done of this.waiting.splice(0)) done();
  }
  get busy() {
    return this.waiting.length;
  }
}

// Time that moves only when the test moves it.
class ManualClock implements PaceClock {
  time = 0;
  private timers: { at: number; task: () => void }[] = [];
  now = () => this.time;
  after = (ms: number, task: () => void) => {
    const timer = { at: this.time + ms, task };
    this.timers.push(timer);
    return () => (this.timers = this.timers.filter((other) => other !== timer));
  };
  advance(ms: number) {
    const until = this.time + ms;
    for (let due = this.next(until); due !== undefined; due = this.next(until)) {
      this.timers = this.timers.filter((other) => other !== due);
      this.time = due.at;
      due.task();
    }
    this.time = until;
  }
  private next(until: number) {
    return this.timers.filter((timer) => timer.at <= until).sort((a, b) => a.at - b.at)[0];
  }
}

// Milliseconds a hidden screen's rate gives `bytes`.
const paced = (bytes: number) => (bytes * 1000) / kHiddenBytesPerSecond;

describe("the screen writer", () => {
  it("hands each piece over at once while the screen keeps up", () => {
    const screen = new Screen(true);
    const writer = new ScreenWriter(screen);
    for (const piece of ["e", "c", "h", "o"]) expect(writer.write(bytes(piece))).toBeUndefined();
    expect(screen.writes).toEqual(["e", "c", "h", "o"]);
  });

  it("joins what arrives while the screen parses into one write, in order", () => {
    const screen = new Screen(false);
    const writer = new ScreenWriter(screen);
    for (const piece of ["one ", "two ", "three ", "four"]) writer.write(bytes(piece));
    expect(screen.writes).toEqual(["one "]);
    screen.parse();
    expect(screen.writes).toEqual(["one ", "two three four"]);
    expect(screen.busy).toBe(1);
    screen.parse();
    expect(screen.busy).toBe(0);
    writer.write(bytes("five"));
    expect(screen.writes.at(-1)).toBe("five");
  });

  it("holds the output loop above the high-water mark until the screen is down to the low one", async () => {
    const screen = new Screen(false);
    const writer = new ScreenWriter(screen);
    const piece = new Uint8Array(kPaintLowWater);
    const pieces = Math.floor(kPaintHighWater / piece.length);
    for (let i = 0; i < pieces; i++) expect(writer.write(piece)).toBeUndefined();
    let resumed = false;
    void writer.write(new Uint8Array(1))!.then(() => (resumed = true));
    // The first piece parsed: the rest (above the low mark) still waits.
    screen.parse();
    await Promise.resolve();
    expect(resumed).toBe(false);
    screen.parse();
    await Promise.resolve();
    expect(resumed).toBe(true);
  });

  it("lets a waiting loop go when the pane closes", async () => {
    const writer = new ScreenWriter(new Screen(false));
    const waiting = writer.write(new Uint8Array(kPaintHighWater + 1));
    writer.release();
    await expect(waiting).resolves.toBeUndefined();
  });

  it("feeds a hidden screen in pieces at its rate and holds the loop until all is parsed", async () => {
    const screen = new Screen(true);
    const clock = new ManualClock();
    const writer = new ScreenWriter(screen, clock);
    writer.setHidden(true);
    // A small echo goes at once: the rate has nothing to hold back yet.
    expect(writer.write(bytes("ok"))).toBeUndefined();
    const size = 2 * kHiddenPieceBytes + 100;
    let resumed = false;
    void writer.write(new Uint8Array(size))!.then(() => (resumed = true));
    const times: number[] = [];
    const sizes = () => screen.writes.slice(1).map((piece) => piece.length);
    for (let step = 0; step < 3; step++) {
      times.push(clock.time);
      clock.advance(paced(kHiddenPieceBytes));
      await Promise.resolve();
    }
    expect(sizes()).toEqual([kHiddenPieceBytes, kHiddenPieceBytes, 100]);
    expect(resumed).toBe(true);
    expect(times).toEqual([0, paced(kHiddenPieceBytes), 2 * paced(kHiddenPieceBytes)]);
  });

  it("gives a screen shown again everything that waits in one write", async () => {
    const screen = new Screen(true);
    const clock = new ManualClock();
    const writer = new ScreenWriter(screen, clock);
    writer.setHidden(true);
    let resumed = false;
    void writer.write(new Uint8Array(3 * kHiddenPieceBytes))!.then(() => (resumed = true));
    expect(screen.writes.map((piece) => piece.length)).toEqual([kHiddenPieceBytes]);
    writer.setHidden(false);
    await Promise.resolve();
    expect(screen.writes.map((piece) => piece.length)).toEqual([kHiddenPieceBytes, 2 * kHiddenPieceBytes]);
    expect(resumed).toBe(true);
    // Shown, nothing is paced any more.
    clock.advance(0);
    expect(writer.write(new Uint8Array(kHiddenPieceBytes))).toBeUndefined();
    expect(screen.writes.length).toBe(3);
  });

  it("paints nothing more once the pane closed while hidden", async () => {
    const screen = new Screen(true);
    const clock = new ManualClock();
    const writer = new ScreenWriter(screen, clock);
    writer.setHidden(true);
    const waiting = writer.write(new Uint8Array(2 * kHiddenPieceBytes));
    writer.release();
    await expect(waiting).resolves.toBeUndefined();
    clock.advance(10_000);
    expect(screen.writes.length).toBe(1);
    expect(writer.write(bytes("late"))).toBeUndefined();
    expect(screen.writes.length).toBe(1);
  });
});
