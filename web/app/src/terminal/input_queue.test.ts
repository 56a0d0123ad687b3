import { describe, expect, it } from "vitest";

import type { Failure, Outcome } from "../bridge/failure";
import { InputQueue, splitAtBytes } from "./input_queue";

// A core whose writes finish when the test says so.
function heldCore() {
  const sent: string[] = [];
  const finish: ((outcome: Outcome<null>) => void)[] = [];
  const send = (input: string) => {
    sent.push(input);
    return new Promise<Outcome<null>>((resolve) => finish.push(resolve));
  };
  return { sent, send, done: (outcome: Outcome<null> = { ok: true, value: null }) => finish.shift()!(outcome) };
}

describe("terminal input", () => {
  it("sends keys in order, those typed meanwhile together", async () => {
    const core = heldCore();
    const queue = new InputQueue(core.send, () => {});
    void queue.push("e");
    void queue.push("c");
    void queue.push("h");
    const drained = queue.push("o");
    expect(core.sent).toEqual(["e"]);
    core.done();
    await Promise.resolve();
    await Promise.resolve();
    expect(core.sent).toEqual(["e", "cho"]);
    core.done();
    await drained;
    void queue.push("\r");
    expect(core.sent).toEqual(["e", "cho", "\r"]);
  });

  it("drops what was queued behind a refused write and says why", async () => {
    const core = heldCore();
    const failures: Failure[] = [];
    const queue = new InputQueue(core.send, (failure) => failures.push(failure));
    void queue.push("a");
    const drained = queue.push("b");
    core.done({ ok: false, failure: { kind: "error", code: "terminal_unavailable", message: "gone" } });
    await drained;
    expect(core.sent).toEqual(["a"]);
    expect(failures.map((f) => f.message)).toEqual(["gone"]);
  });

  it.each([
    ["abcdef", 4, ["abcd", "ef"]],
    ["aé€", 4, ["aé", "€"]],
    ["😀😀", 5, ["😀", "😀"]],
    ["€a", 2, ["€", "a"]],
  ])("cuts %j at %i bytes between characters", (text, max, expected) => {
    expect(splitAtBytes(text, max)).toEqual(expected);
  });

  it("sends a paste larger than one call in pieces of the limit", async () => {
    const sent: string[] = [];
    const queue = new InputQueue(async (input) => (sent.push(input), { ok: true, value: null }), () => {}, 4);
    await queue.push("0123456789");
    expect(sent).toEqual(["0123", "4567", "89"]);
  });
});
