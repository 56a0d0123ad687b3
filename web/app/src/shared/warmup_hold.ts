// The screens' warm-ups lay out and paint outlines out of sight soon after
// the window starts. While the window reads and draws something the user
// asked for, a warm-up's next step waits: under software drawing the frame
// of one outline holds up the next frame by a few hundred milliseconds, so
// a pane's first answer drawn beside it would wait as long. A hold ends once
// the frame after its end has been painted, and by itself after a while, so
// a hold never let go does not stop the warm-ups for good.

const kMostHoldMs = 5_000;

let holds = 0;
let waiting: (() => void)[] = [];

function letGo() {
  holds--;
  if (holds > 0) return;
  const steps = waiting;
  waiting = [];
  for (const step of steps) step();
}

// Holds the warm-ups; the answer ends the hold once the next frame has been
// painted after it is called. Calling it again does nothing.
export function holdWarmups(): () => void {
  holds++;
  let ended = false;
  const end = () => {
    if (ended) return;
    ended = true;
    clearTimeout(timer);
    letGo();
  };
  const timer = setTimeout(end, kMostHoldMs);
  let asked = false;
  return () => {
    if (asked) return;
    asked = true;
    requestAnimationFrame(() => setTimeout(end, 0));
  };
}

// Runs a warm-up's `step` now, or once no hold is left.
export function whenWarmupsFree(step: () => void): void {
  if (holds === 0) step();
  else waiting.push(step);
}
