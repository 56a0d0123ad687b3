// A screen in outline, laid out and painted once out of sight before its
// first showing, unless the screen has been drawn by then. Most of what a
// screen's first showing pays otherwise is the page meeting each of its font
// sizes and weights and form controls for the first time: each new font is
// looked up through every family of the font list that the machine lacks,
// and its text and controls are drawn for the first time. The outline comes
// in pieces of about one font each, a few per frame while they are quick, so
// the window never waits long on it. Hidden from assistive technology,
// inert, gone a frame after its last piece.

import { hiddenHolder } from "./hidden_holder";
import { whenWarmupsFree } from "./warmup_hold";

export interface OutlineWarmup {
  // Lays the outline out once, starting after the next frame; stops as
  // soon as the screen has been drawn.
  warm(): void;
  // The screen has been drawn: the outline has nothing left to warm, and
  // goes at once, so that nothing finds its copy of the screen's markup.
  markWarm(): void;
}

// A frame's share: pieces are laid out one after another until this much
// time has gone, then the rest wait for the next frame.
const kSliceMs = 4;

// A piece waits, too, while the window draws what the user asked for
// (shared/warmup_hold.ts).
const afterNextFrame = (run: () => void) => requestAnimationFrame(() => setTimeout(() => whenWarmupsFree(run), 0));

// `pieces` are markup with the elements and classes of the screen's own, so
// that the outline meets the same fonts, in the order the screen shows them;
// `className` places the holder out of sight.
export function outlineWarmup(className: string, pieces: readonly string[]): OutlineWarmup {
  let asked = false;
  let warmed = false;
  let holder: HTMLDivElement | null = null;
  const warm = () => {
    if (asked) return;
    asked = true;
    let next = 0;
    const step = () => {
      if (warmed || next === pieces.length) {
        holder?.remove();
        warmed = true;
        return;
      }
      holder ??= hiddenHolder(className);
      const start = performance.now();
      do {
        holder.insertAdjacentHTML("beforeend", pieces[next++]!);
        void holder.offsetHeight;
      } while (next < pieces.length && performance.now() - start < kSliceMs);
      afterNextFrame(step);
    };
    afterNextFrame(step);
  };
  return {
    warm,
    markWarm: () => {
      warmed = true;
      holder?.remove();
    },
  };
}
