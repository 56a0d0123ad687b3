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

import type { TerminalView } from "./terminal_view";

// Bytes the screen may hold unparsed before the output loop waits for it;
// it resumes once the screen is down to the low mark.
export const kPaintHighWater = 512 * 1024;
export const kPaintLowWater = 128 * 1024;

export class ScreenWriter {
  private queued: Uint8Array[] = [];
  private writing = false;
  private unparsed = 0;
  private resume: (() => void) | null = null;

  constructor(private readonly view: Pick<TerminalView, "write">) {}

  write(bytes: Uint8Array): Promise<void> | void {
    this.unparsed += bytes.length;
    this.queued.push(bytes);
    if (!this.writing) this.flush();
    if (this.unparsed <= kPaintHighWater) return;
    return new Promise<void>((resume) => (this.resume = resume));
  }

  // Lets a waiting output loop go on (the pane is closing).
  release(): void {
    const resume = this.resume;
    this.resume = null;
    resume?.();
  }

  private flush() {
    const bytes = join(this.queued);
    this.queued = [];
    this.writing = true;
    // The screen may parse at once and call back before `write` returns.
    this.view.write(bytes, () => {
      this.writing = false;
      this.unparsed -= bytes.length;
      if (this.queued.length > 0) this.flush();
      if (this.unparsed <= kPaintLowWater) this.release();
    });
  }
}

function join(chunks: Uint8Array[]): Uint8Array {
  if (chunks.length === 1) return chunks[0];
  const joined = new Uint8Array(chunks.reduce((total, chunk) => total + chunk.length, 0));
  let at = 0;
  for (const chunk of chunks) {
    joined.set(chunk, at);
    at += chunk.length;
  }
  return joined;
}
