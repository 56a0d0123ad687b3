import { act, renderHook } from "@testing-library/react";
import { StrictMode, useLayoutEffect } from "react";
import { describe, expect, it } from "vitest";

import { type Dispatch, type Runner, type Step, step, useMachine } from "./screen_machine";

type Event = { kind: "add"; by: number } | { kind: "echo"; by: number };
type Effect = { kind: "echo"; by: number };

// A counter whose "echo" effect adds its amount back later, through the runner.
const reduce = (count: number, event: Event): Step<number, Effect> =>
  event.kind === "add" ? step(count + event.by, { kind: "echo", by: event.by }) : step(count + event.by);

function runner(log: string[], later: (() => void)[]): Runner<Effect, Event> {
  return {
    run(effect, dispatch: Dispatch<Event>) {
      log.push(`run ${effect.by}`);
      later.push(() => dispatch({ kind: "echo", by: effect.by }));
    },
    stop: () => log.push("stop"),
  };
}

describe("a screen's machine", () => {
  it("runs the first state's effects once in the page, then each event's, and drops answers after it leaves", () => {
    const log: string[] = [];
    const later: (() => void)[] = [];
    const { result, unmount } = renderHook(() => useMachine(reduce, () => step(10, { kind: "echo", by: 1 }), () => runner(log, later)));
    expect(result.current[0]).toBe(10);
    expect(log).toEqual(["run 1"]);

    act(() => result.current[1]({ kind: "add", by: 5 }));
    expect(result.current[0]).toBe(15);
    act(() => later.shift()!());
    act(() => later.shift()!());
    expect(result.current[0]).toBe(21);
    expect(log).toEqual(["run 1", "run 5"]);

    const dispatch = result.current[1];
    unmount();
    expect(log.at(-1)).toBe("stop");
    dispatch({ kind: "add", by: 100 });
    expect(log).toHaveLength(3);
  });

  it("drops a first runner's late answer once the screen was put in again", () => {
    const log: string[] = [];
    const later: (() => void)[] = [];
    // StrictMode puts the screen in, takes it out and puts it in again: two
    // runners, each running the first state's effects.
    const { result } = renderHook(() => useMachine(reduce, () => step(10, { kind: "echo", by: 1 }), () => runner(log, later)), {
      wrapper: StrictMode,
    });
    expect(log).toEqual(["run 1", "stop", "run 1"]);
    expect(later).toHaveLength(2);

    act(() => later.shift()!());
    expect(result.current[0]).toBe(10);
    act(() => later.shift()!());
    expect(result.current[0]).toBe(11);

    // The runner in the page runs the effects of later events.
    act(() => result.current[1]({ kind: "add", by: 5 }));
    expect(log).toEqual(["run 1", "stop", "run 1", "run 5"]);
    act(() => later.shift()!());
    expect(result.current[0]).toBe(21);
  });

  it.each([
    { mode: "once", wrapper: undefined, runs: ["run 1", "run 5"] },
    // Each runner runs the event's effects after the first state's.
    { mode: "put in again", wrapper: StrictMode, runs: ["run 1", "run 5", "stop", "run 1", "run 5"] },
  ])("takes an event dispatched on the first frame, before a runner is in the page, with its effects after the first ones ($mode)", ({ wrapper, runs }) => {
    const log: string[] = [];
    const later: (() => void)[] = [];
    // A layout effect runs where a click on the first frame could come:
    // after the screen is drawn, before the runner's effect.
    let dispatched = false;
    const { result } = renderHook(
      () => {
        const machine = useMachine(reduce, () => step(10, { kind: "echo", by: 1 }), () => runner(log, later));
        const dispatch = machine[1];
        useLayoutEffect(() => {
          if (dispatched) return;
          dispatched = true;
          dispatch({ kind: "add", by: 5 });
        }, [dispatch]);
        return machine;
      },
      { wrapper },
    );
    expect(result.current[0]).toBe(15);
    expect(log).toEqual(runs);
    // The runner in the page answers both.
    act(() => later.forEach((answer) => answer()));
    expect(result.current[0]).toBe(21);
  });
});
