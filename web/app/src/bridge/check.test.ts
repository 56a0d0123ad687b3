import { describe, expect, it } from "vitest";

import { ReplyShapeError, anyOf, array, boolean, integer, nullable, object, oneOf, string, tagged } from "./check";

const workspace = object({ id: string, pinned: boolean, opened: integer(0) }, { ssh: object({ host: string }) });

describe("reply checks", () => {
  it.each([
    { value: { id: "a", pinned: true, opened: 3 }, expected: { id: "a", pinned: true, opened: 3 } },
    { value: { id: "a", pinned: true, opened: 3, ssh: null }, expected: { id: "a", pinned: true, opened: 3 } },
    { value: { id: "a", pinned: true, opened: 3, ssh: { host: "h" }, newer: 1 }, expected: { id: "a", pinned: true, opened: 3, ssh: { host: "h" } } },
  ])("reads $value", ({ value, expected }) => {
    expect(workspace(value)).toEqual(expected);
  });

  it.each([
    { value: null, path: "$" },
    { value: [], path: "$" },
    { value: { pinned: true, opened: 3 }, path: "$.id" },
    { value: { id: 1, pinned: true, opened: 3 }, path: "$.id" },
    { value: { id: "a", pinned: true, opened: -1 }, path: "$.opened" },
    { value: { id: "a", pinned: true, opened: 1.5 }, path: "$.opened" },
    { value: { id: "a", pinned: true, opened: 1, ssh: { host: 2 } }, path: "$.ssh.host" },
  ])("refuses $value at $path", ({ value, path }) => {
    expect(() => workspace(value)).toThrow(ReplyShapeError);
    try {
      workspace(value);
    } catch (error) {
      expect((error as ReplyShapeError).path).toBe(path);
    }
  });

  it("names the element of an array that does not fit", () => {
    expect(() => array(string)(["a", 2])).toThrow("$[1]: expected a string");
  });

  it("reads ids and nulls exactly", () => {
    expect(oneOf(["dark", "light"])("light")).toBe("light");
    expect(() => oneOf(["dark", "light"])("Light")).toThrow(ReplyShapeError);
    expect(nullable(string)(null)).toBeNull();
  });

  it("reads an untagged choice by the first form that fits, and refuses one that fits none", () => {
    const option = anyOf(boolean, string);
    expect(option(true)).toBe(true);
    expect(option("high")).toBe("high");
    expect(() => option(3)).toThrow("$: expected one of 2 forms");
    expect(() => object({ value: option })({ value: null })).toThrow("$.value");
  });

  it("reads a tagged record by its kind", () => {
    const route = tagged("kind", { agent: object({}), destination: object({ destination: string }) });
    expect(route({ kind: "destination", destination: "tickets" })).toEqual({ kind: "destination", destination: "tickets" });
    expect(() => route({ kind: "elsewhere" })).toThrow("$.kind");
  });
});
