import { describe, expect, it } from "vitest";

import { SharedCopy } from "./shared_copy";

// Steps on one copy: "mark" notes a read being asked for (under a name),
// "publish" a change's answer, "offer" a read's answer given the mark of
// the read named.
type Step =
  | { mark: string }
  | { publish: { at: number; v: string } }
  | { offer: { at: number; v: string }; read: string; taken: boolean };

interface Case {
  name: string;
  stamped: boolean;
  steps: Step[];
  held: string | null;
}

const cases: Case[] = [
  { name: "a read is taken when nothing came meanwhile", stamped: false, steps: [{ mark: "a" }, { offer: { at: 1, v: "read" }, read: "a", taken: true }], held: "read" },
  {
    name: "a read overtaken by a change is dropped",
    stamped: false,
    steps: [{ mark: "a" }, { publish: { at: 2, v: "pinned" } }, { offer: { at: 1, v: "old" }, read: "a", taken: false }],
    held: "pinned",
  },
  {
    name: "of two reads, the one asked for before the other was taken is dropped",
    stamped: false,
    steps: [{ mark: "a" }, { mark: "b" }, { offer: { at: 1, v: "b" }, read: "b", taken: true }, { offer: { at: 1, v: "a" }, read: "a", taken: false }],
    held: "b",
  },
  {
    name: "a change is always taken, even after a newer read",
    stamped: true,
    steps: [{ mark: "a" }, { offer: { at: 5, v: "read" }, read: "a", taken: true }, { publish: { at: 3, v: "renamed" } }],
    held: "renamed",
  },
  {
    name: "with a stamp, a newer read is taken even after a change",
    stamped: true,
    steps: [{ mark: "a" }, { publish: { at: 2, v: "pinned" } }, { offer: { at: 3, v: "newer" }, read: "a", taken: true }],
    held: "newer",
  },
  {
    name: "with a stamp, an older read is dropped even with nothing meanwhile",
    stamped: true,
    steps: [{ publish: { at: 4, v: "pinned" } }, { mark: "a" }, { offer: { at: 3, v: "older" }, read: "a", taken: false }],
    held: "pinned",
  },
  {
    name: "with a stamp, a read of the same time is dropped once a copy came meanwhile",
    stamped: true,
    steps: [{ publish: { at: 4, v: "first" } }, { mark: "a" }, { publish: { at: 4, v: "second" } }, { offer: { at: 4, v: "read" }, read: "a", taken: false }],
    held: "second",
  },
];

describe("a shared copy", () => {
  it.each(cases)("$name", ({ stamped, steps, held }) => {
    const copy = new SharedCopy<{ at: number; v: string }>(stamped ? (value) => value.at : null);
    const marks = new Map<string, number>();
    const seen: string[] = [];
    copy.subscribe(() => seen.push(copy.current()!.v));
    const expected: string[] = [];
    for (const step of steps) {
      if ("mark" in step) marks.set(step.mark, copy.mark());
      else if ("publish" in step) {
        copy.publish(step.publish);
        expected.push(step.publish.v);
      } else {
        expect(copy.offer(step.offer, marks.get(step.read)!)).toBe(step.taken);
        if (step.taken) expected.push(step.offer.v);
      }
    }
    expect(copy.current()?.v ?? null).toBe(held);
    // Followers hear every copy taken, and only those.
    expect(seen).toEqual(expected);
  });
});
