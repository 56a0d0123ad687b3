import { describe, expect, it, vi } from "vitest";

import { LatestOnly } from "./latest_only";

// A write that finishes when the test says so.
function pendingWrites() {
  const writes: { value: number; finish: () => void }[] = [];
  const write = (value: number) => new Promise<void>((finish) => writes.push({ value, finish }));
  return { writes, write };
}

describe("LatestOnly", () => {
  it("writes the first value and then only the newest of a burst, in order", async () => {
    const { writes, write } = pendingWrites();
    const writer = new LatestOnly<number>(write);
    const done = writer.submit(1);
    for (const value of [2, 3, 4]) void writer.submit(value);
    expect(writes.map((w) => w.value)).toEqual([1]);
    writes[0].finish();
    await vi.waitFor(() => expect(writes).toHaveLength(2));
    writes[1].finish();
    await done;
    expect(writes.map((w) => w.value)).toEqual([1, 4]);
  });

  it("keeps writing after a write fails", async () => {
    const written: number[] = [];
    const writer = new LatestOnly<number>(async (value) => {
      written.push(value);
      if (value === 1) throw new Error("disk full");
    });
    await expect(writer.submit(1)).rejects.toThrow("disk full");
    await writer.submit(2);
    expect(written).toEqual([1, 2]);
  });
});
