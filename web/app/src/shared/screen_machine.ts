// A screen as a state machine: a pure reducer takes the state and an event
// and gives the next state with the effects to run (commands to call,
// timers to start or stop, a field to focus); the component draws the state
// and dispatches events; a runner, one per screen, carries the effects out
// and dispatches what they come to. Effects of the first state run once the
// screen is in the page; after it leaves, late answers are dropped.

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
  const make = useRef(makeRunner);
  make.current = makeRunner;

  const dispatch = useCallback(
    (event: E) => {
      if (runner.current === null) return;
      const next = reduce(current.current, event);
      current.current = next.state;
      setState(next.state);
      for (const effect of next.effects) runner.current?.run(effect, dispatch);
    },
    [reduce],
  );

  useEffect(() => {
    const running = make.current();
    runner.current = running;
    for (const effect of first.effects) running.run(effect, dispatch);
    return () => {
      runner.current = null;
      running.stop?.();
    };
  }, [first, dispatch]);

  const running = useCallback(() => runner.current, []);
  return [state, dispatch, running];
}
