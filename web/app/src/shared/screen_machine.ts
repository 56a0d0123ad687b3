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

  // Takes `event`: the next state, and its effects run by `running`, which
  // answers through `answer`.
  const take = useCallback(
    (event: E, running: R, answer: Dispatch<E>) => {
      const next = reduce(current.current, event);
      current.current = next.state;
      setState(next.state);
      for (const effect of next.effects) running.run(effect, answer);
    },
    [reduce],
  );

  // Events dispatched after the screen was drawn but before its runner is
  // in the page (a click that came before the effects ran), taken once it
  // is; null from then on.
  const early = useRef<E[] | null>([]);

  const dispatch = useCallback((event: E) => {
    if (own.current !== null) own.current(event);
    else early.current?.push(event);
  }, []);

  useEffect(() => {
    const running = make.current();
    // Each runner answers through its own dispatch, which goes dead once the
    // runner is no longer the one in the page (the screen left, or it was
    // put in again and another runner took over).
    const mine: Dispatch<E> = (event) => {
      if (runner.current === running) take(event, running, mine);
    };
    runner.current = running;
    own.current = mine;
    for (const effect of first.effects) running.run(effect, mine);
    const pending = early.current ?? [];
    early.current = null;
    for (const event of pending) mine(event);
    return () => {
      runner.current = null;
      own.current = null;
      running.stop?.();
    };
  }, [first, take]);

  const running = useCallback(() => runner.current, []);
  return [state, dispatch, running];
}
