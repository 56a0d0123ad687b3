import { describe, expect, it } from "vitest";

import { type KeyPress, shortcutOf } from "./shortcuts";

const press = (key: string, keys: Partial<KeyPress> = {}): KeyPress => ({
  key,
  ctrlKey: true,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  ...keys,
});

describe("shortcutOf", () => {
  it.each([
    [press("="), "zoomIn"],
    [press("+", { shiftKey: true }), "zoomIn"],
    [press("-"), "zoomOut"],
    [press("0"), "zoomReset"],
    [press(","), "settings"],
    [press("W", { shiftKey: true }), "close"],
    [press("=", { ctrlKey: false, metaKey: true }), "zoomIn"],
    [press("w"), null],
    [press("=", { ctrlKey: false }), null],
    [press("=", { altKey: true }), null],
    [press("a"), null],
  ] as const)("%o is %s", (key, action) => {
    expect(shortcutOf(key)).toBe(action);
  });
});
