import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { type SetField, useDraft } from "./use_draft";

interface Draft {
  host: string;
  port: string;
  chooseKey: boolean;
  tags: ReadonlySet<string>;
}

const tags = new Set(["a"]);
const initial: Draft = { host: "", port: "22", chooseKey: false, tags };

type Change = (setField: SetField<Draft>) => void;

describe("a form's draft", () => {
  it.each<{ name: string; changes: Change[]; expected: Draft }>([
    { name: "starts as given", changes: [], expected: initial },
    {
      name: "changes one member and keeps the others",
      changes: [(set) => set("host", "build.example")],
      expected: { ...initial, host: "build.example" },
    },
    {
      name: "keeps every change in order, the last one winning",
      changes: [(set) => set("port", "2222"), (set) => set("chooseKey", true), (set) => set("port", "")],
      expected: { ...initial, port: "", chooseKey: true },
    },
    {
      name: "takes a new set whole",
      changes: [(set) => set("tags", new Set(["a", "b"]))],
      expected: { ...initial, tags: new Set(["a", "b"]) },
    },
  ])("$name", ({ changes, expected }) => {
    const { result } = renderHook(() => useDraft(initial));
    for (const change of changes) act(() => change(result.current[1]));
    expect(result.current[0]).toEqual(expected);
    expect(initial).toEqual({ host: "", port: "22", chooseKey: false, tags: new Set(["a"]) });
  });

  it("hands out the same setter on every render, and the same record for the same value", () => {
    const { result, rerender } = renderHook(() => useDraft(initial));
    const [first, setField] = result.current;
    rerender();
    expect(result.current[1]).toBe(setField);

    act(() => setField("tags", tags));
    act(() => setField("host", ""));
    expect(result.current[0]).toBe(first);

    act(() => setField("host", "x"));
    expect(result.current[0]).not.toBe(first);
    expect(result.current[1]).toBe(setField);
  });
});
