// A screen as a state machine: a pure reducer takes the state and an event
// and gives the next state with the effects to run (commands to call,
// timers to start or stop, a field to focus); the component draws the state
// and dispatches events; a runner, one per screen, carries the effects out
// and dispatches what they come to. Effects of the first state run once the
// screen is in the page, and an event dispatched before then (a click on
// its first frame) once they have; after it leaves, late answers are
// dropped, and so are those of a runner that another took over from (the
// screen put in again, as StrictMode does).

import { useCallback, useEffect, useRef, useState } from "react";

export interface Step<S, F> {
  state: S;
  effects: readonly F[];
}

export type Dispatch<E> = (event: E) => void;

export interface Runner<F, E> {
  run(effect: F, dispatch: Dispatch<E>): void;
  // Ends what the runner keeps going (timers, subscriptions).
  stop?(): void;
}

export function step<S, F>(state: S, ...effects: F[]): Step<S, F> {
  return { state, effects };
}

export function useMachine<S, E, F, R extends Runner<F, E> = Runner<F, E>>(
  reduce: (state: S, event: E) => Step<S, F>,
  start: () => Step<S, F>,
  makeRunner: () => R,
): [S, Dispatch<E>, () => R | null] {
  const [first] = useState(start);
  const [state, setState] = useState(first.state);
  const current = useRef(first.state);
  const runner = useRef<R | null>(null);
  // The dispatch of the runner in the page, null while none is.
  const own = useRef<Dispatch<E> | null>(null);
  const make = useRef(makeRunner);
  make.current = makeRunner;
  const reducer = useRef(reduce);
  reducer.current = reduce;

  // Takes `event`: the next state; answers its effects.
  const advance = useCallback((event: E) => {
    const next = reducer.current(current.current, event);
    current.current = next.state;
    setState(next.state);
    return next.effects;
  }, []);

  // The effects of events dispatched after the screen was drawn but before a
  // runner was first in the page (a click on its first frame): each such
  // event is taken at once, and its effects run after the first state's, by
  // every runner put in, as those do.
  const early = useRef<F[]>([]);
  const started = useRef(false);

  const dispatch = useCallback((event: E) => {
    if (own.current !== null) own.current(event);
    else if (!started.current) early.current.push(...advance(event));
  }, [advance]);

  useEffect(() => {
    const running = make.current();
    // Each runner answers through its own dispatch, which goes dead once the
    // runner is no longer the one in the page (the screen left, or it was
    // put in again and another runner took over).
    const mine: Dispatch<E> = (event) => {
      if (runner.current !== running) return;
      for (const effect of advance(event)) running.run(effect, mine);
    };
    runner.current = running;
    own.current = mine;
    started.current = true;
    for (const effect of [...first.effects, ...early.current]) running.run(effect, mine);
    return () => {
      runner.current = null;
      own.current = null;
      running.stop?.();
    };
  }, [first, advance]);

  const running = useCallback(() => runner.current, []);
  return [state, dispatch, running];
}
