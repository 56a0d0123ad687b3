import { describe, expect, it } from "vitest";

import { type Check, ReplyShapeError, anyOf, array, boolean, integer, nullable, object, oneOf, string, tagged } from "./check";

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

  // A check of its own, as a screen writes one, naming places below the path it is given.
  const sized: Check<{ size: number }> = (value, path = "$") => {
    const { size } = object({ size: integer(0) })(value, path);
    if (size > 9) throw new ReplyShapeError(`${path}.size`, "a small size");
    return { size };
  };
  const chat = object({ items: array(object({ id: string, files: array(sized) }, { note: nullable(sized) })) });
  const fits = { id: "a", files: [{ size: 1 }] };

  it.each([
    {
      value: { items: [fits, { id: "b", files: [{ size: 1 }, { size: "2" }] }] },
      message: "$.items[1].files[1].size: expected an integer from 0 to 9007199254740991",
    },
    { value: { items: [fits, fits, { files: [] }] }, message: "$.items[2].id: expected a member" },
    { value: { items: [{ ...fits, files: [{ size: 12 }] }] }, message: "$.items[0].files[0].size: expected a small size" },
    { value: { items: [{ ...fits, note: { size: 12 } }] }, message: "$.items[0].note.size: expected a small size" },
    { value: { items: [fits, 3] }, message: "$.items[1]: expected an object" },
    { value: { items: {} }, message: "$.items: expected an array" },
  ])("names the deep place that does not fit: $message", ({ value, message }) => {
    expect(() => chat(value)).toThrow(ReplyShapeError);
    expect(() => chat(value)).toThrow(message);
    expect(() => sized({ size: 12 }, "$.x")).toThrow("$.x.size: expected a small size");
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
