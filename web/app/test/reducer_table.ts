// Plays events through a screen's reducer from a state, as its table tests
// do: the state after the last event and every effect asked for, in order.

import type { Step } from "../src/shared/screen_machine";

export function play<S, E, F>(reduce: (state: S, event: E) => Step<S, F>, state: S, events: readonly E[]): { state: S; effects: F[] } {
  const effects: F[] = [];
  for (const event of events) {
    const next = reduce(state, event);
    state = next.state;
    effects.push(...next.effects);
  }
  return { state, effects };
}
