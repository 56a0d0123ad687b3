// One live call with Tavren as the window keeps it until it ends, for the
// call journal and the call review: who said what, in order. The review
// takes at most 128 turns of at most 4,096 bytes each and 24,000 bytes in
// all, so a call keeps its latest 128 turns and hands over the latest that
// fit, each cut to its first 4,096 bytes; the journal gets how often the
// user spoke and what they said first.

import { newId } from "../shared/ids";

export type Speaker = "builder" | "tavren";

export interface Turn {
  speaker: Speaker;
  text: string;
}

export interface FinishedCall {
  id: string;
  endedAt: string;
  builderTurns: number;
  // The user's first turn: the journal's summary, which the core cuts.
  opening: string;
  turns: Turn[];
}

export const kMaxReviewTurns = 128;
export const kMaxTurnBytes = 4096;
export const kMaxReviewBytes = 24000;

const encoder = new TextEncoder();
const bytesOf = (text: string) => encoder.encode(text).length;

// The first `max` bytes of `text` in UTF-8, never half a character.
export function cutToBytes(text: string, max: number): string {
  if (bytesOf(text) <= max) return text;
  let kept = "";
  let size = 0;
  for (const character of text) {
    const next = bytesOf(character);
    if (size + next > max) break;
    kept += character;
    size += next;
  }
  return kept;
}

// The latest turns within the review's bounds, in call order.
export function reviewTurns(turns: readonly Turn[]): Turn[] {
  const kept: Turn[] = [];
  let total = 0;
  for (let index = turns.length - 1; index >= 0 && kept.length < kMaxReviewTurns; index--) {
    const turn = turns[index]!;
    const text = cutToBytes(turn.text, kMaxTurnBytes);
    const size = bytesOf(text);
    if (total + size > kMaxReviewBytes) break;
    total += size;
    kept.push({ speaker: turn.speaker, text });
  }
  return kept.reverse();
}

export class LiveCall {
  readonly id = newId();
  private turns: Turn[] = [];
  private builderTurns = 0;
  private opening = "";

  heard(speaker: Speaker, text: string) {
    const said = text.trim();
    if (said.length === 0) return;
    if (speaker === "builder") {
      if (this.builderTurns === 0) this.opening = cutToBytes(said, kMaxTurnBytes);
      this.builderTurns++;
    }
    this.turns.push({ speaker, text: said });
    if (this.turns.length > kMaxReviewTurns) this.turns.shift();
  }

  // The call as it ended, or null when nothing was said in it.
  finished(endedAt: Date = new Date()): FinishedCall | null {
    if (this.turns.length === 0) return null;
    return { id: this.id, endedAt: endedAt.toISOString(), builderTurns: this.builderTurns, opening: this.opening, turns: reviewTurns(this.turns) };
  }
}
