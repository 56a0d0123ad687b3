// Keystrokes and pastes of one pane on their way to `write_terminal`: one
// call in flight at a time, so input arrives in the order it was typed; what
// is typed meanwhile goes out together in the next call, cut at the command's
// size limit (never inside a character).

import type { Failure, Outcome } from "../bridge/failure";
import { kMaxInputBytes } from "./terminal_commands";

export class InputQueue {
  private queued = "";
  private sending: Promise<void> | null = null;

  constructor(
    private readonly send: (input: string) => Promise<Outcome<null>>,
    private readonly onFailure: (failure: Failure) => void,
    private readonly maxBytes = kMaxInputBytes,
  ) {}

  push(input: string): Promise<void> {
    this.queued += input;
    this.sending ??= this.drain();
    return this.sending;
  }

  private async drain(): Promise<void> {
    try {
      while (this.queued.length > 0) {
        const [head, rest] = splitAtBytes(this.queued, this.maxBytes);
        this.queued = rest;
        const outcome = await this.send(head);
        if (!outcome.ok) {
          // What was typed after a refused write would land out of context.
          this.queued = "";
          this.onFailure(outcome.failure);
        }
      }
    } finally {
      this.sending = null;
    }
  }
}

// The longest prefix of `text` that fits in `maxBytes` of UTF-8 (at least
// one character), and the rest.
export function splitAtBytes(text: string, maxBytes: number): [string, string] {
  if (text.length * 3 <= maxBytes) return [text, ""];
  let bytes = 0;
  let end = 0;
  for (const char of text) {
    const point = char.codePointAt(0) ?? 0;
    // A lone surrogate goes out as U+FFFD, three bytes.
    const size = point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
    // At least one character goes, so a queue always drains.
    if (bytes + size > maxBytes && end > 0) break;
    bytes += size;
    end += char.length;
  }
  return [text.slice(0, end), text.slice(end)];
}
