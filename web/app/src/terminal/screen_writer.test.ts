import { describe, expect, it } from "vitest";

import { ScreenWriter, kPaintHighWater, kPaintLowWater } from "./screen_writer";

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
});
