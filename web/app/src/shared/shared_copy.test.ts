import { describe, expect, it } from "vitest";

import { SharedCopy } from "./shared_copy";

// Steps on one copy: "mark" notes a read being asked for (under a name),
// "publish" a change's answer, "offer" a read's answer given the mark of
// the read named.
type Step = { mark: string } | { publish: string } | { offer: string; read: string; taken: boolean };

interface Case {
  name: string;
  steps: Step[];
  held: string | null;
}

const cases: Case[] = [
  { name: "a read is taken when nothing came meanwhile", steps: [{ mark: "a" }, { offer: "read", read: "a", taken: true }], held: "read" },
  {
    name: "a read overtaken by a change is dropped",
    steps: [{ mark: "a" }, { publish: "pinned" }, { offer: "old", read: "a", taken: false }],
    held: "pinned",
  },
  {
    name: "of two reads, the one asked for before the other was taken is dropped",
    steps: [{ mark: "a" }, { mark: "b" }, { offer: "b", read: "b", taken: true }, { offer: "a", read: "a", taken: false }],
    held: "b",
  },
  {
    name: "a change is always taken, even after a newer read",
    steps: [{ mark: "a" }, { offer: "read", read: "a", taken: true }, { publish: "renamed" }],
    held: "renamed",
  },
];

describe("a shared copy", () => {
  it.each(cases)("$name", ({ steps, held }) => {
    const copy = new SharedCopy<string>();
    const marks = new Map<string, number>();
    const seen: string[] = [];
    copy.subscribe(() => seen.push(copy.current()!));
    const expected: string[] = [];
    for (const step of steps) {
      if ("mark" in step) marks.set(step.mark, copy.mark());
      else if ("publish" in step) {
        copy.publish(step.publish);
        expected.push(step.publish);
      } else {
        expect(copy.offer(step.offer, marks.get(step.read)!)).toBe(step.taken);
        if (step.taken) expected.push(step.offer);
      }
    }
    expect(copy.current()).toBe(held);
    // Followers hear every copy taken, and only those.
    expect(seen).toEqual(expected);
  });
});
