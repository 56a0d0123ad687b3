import { describe, expect, it } from "vitest";

import { LiveCall, type Turn, cutToBytes, kMaxReviewBytes, kMaxReviewTurns, kMaxTurnBytes, reviewTurns } from "./live_call";

const bytes = (text: string) => new TextEncoder().encode(text).length;
const said = (count: number, text: (n: number) => string): Turn[] =>
  Array.from({ length: count }, (_, n) => ({ speaker: n % 2 === 0 ? "builder" : "tavren", text: text(n) }));

describe("a call handed over for review", () => {
  it.each([
    ["within every bound, as it was", said(3, (n) => `turn ${n}`), 3, "turn 0"],
    ["of 130 turns, its latest 128", said(130, (n) => `turn ${n}`), kMaxReviewTurns, "turn 2"],
    ["of 30 turns of 1,000 bytes, the latest that fit in 24,000", said(30, (n) => `${n}`.padEnd(1000, "x")), 24, "6".padEnd(1000, "x")],
  ])("%s", (_, turns, kept, first) => {
    const review = reviewTurns(turns);
    expect(review).toHaveLength(kept);
    expect(review[0]!.text).toBe(first);
    expect(review.at(-1)).toEqual(turns.at(-1));
    expect(review.reduce((total, turn) => total + bytes(turn.text), 0)).toBeLessThanOrEqual(kMaxReviewBytes);
  });

  it("cuts a long turn to its first 4,096 bytes, never inside a character", () => {
    const long = "é".repeat(3000);
    const cut = reviewTurns([{ speaker: "builder", text: long }])[0]!.text;
    expect(bytes(cut)).toBe(kMaxTurnBytes);
    expect(cut).toBe("é".repeat(2048));
    expect(cutToBytes("a€", 3)).toBe("a");
  });

  it("counts the user's turns and keeps the first as the journal's summary", () => {
    const call = new LiveCall();
    expect(call.finished()).toBeNull();
    call.heard("tavren", "Hello.");
    call.heard("builder", "  ");
    call.heard("builder", " I drink tea in the morning ");
    call.heard("builder", "and coffee after lunch");
    const finished = call.finished(new Date("2026-12-29T09:00:00.250Z"))!;
    expect(finished).toEqual({
      id: call.id,
      endedAt: "2026-12-29T09:00:00.250Z",
      builderTurns: 2,
      opening: "I drink tea in the morning",
      turns: [
        { speaker: "tavren", text: "Hello." },
        { speaker: "builder", text: "I drink tea in the morning" },
        { speaker: "builder", text: "and coffee after lunch" },
      ],
    });
  });
});
