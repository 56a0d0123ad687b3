import { describe, expect, it } from "vitest";

import { PaneAttention } from "./pane_attention";
import { paneWatcher } from "./pane_facts";

describe("the marks of waiting agents", () => {
  it("asks for the user each time a pane starts waiting and takes it back once none waits", () => {
    const asked: boolean[] = [];
    const attention = new PaneAttention((wanted) => asked.push(wanted));
    attention.report("a", "w1", true);
    attention.report("a", "w1", true); // no change, no ask
    attention.report("b", "w2", true);
    expect([attention.waits("a"), attention.workspaceWaits("w1"), attention.workspaceWaits("w2")]).toEqual([true, true, true]);
    attention.report("a", "w1", false);
    expect(attention.workspaceWaits("w1")).toBe(false);
    attention.forget("b");
    expect(asked).toEqual([true, true, false]);
    expect(attention.workspaceWaits("w2")).toBe(false);
  });

  it("keeps a pane the core named until the user comes to it, and learns its workspace later", () => {
    const asked: boolean[] = [];
    const attention = new PaneAttention((wanted) => asked.push(wanted));
    attention.flag("p", null);
    expect([attention.waits("p"), attention.workspaceWaits("w1")]).toEqual([true, false]);
    attention.flag("p", "w1");
    expect(attention.workspaceWaits("w1")).toBe(true);
    // A read that says the agent goes on does not end what the core asked.
    attention.report("p", "w1", false);
    expect(attention.waits("p")).toBe(true);
    attention.seen("p");
    expect([attention.waits("p"), attention.workspaceWaits("w1")]).toEqual([false, false]);
    expect(asked).toEqual([true, false]);
  });

  it("tells a change once, from a pane's replies", () => {
    const seen: unknown[] = [];
    const watcher = paneWatcher((facts) => seen.push(facts));
    watcher.started?.({ sessionId: "s", attachedToExisting: false, host: { backend: "posix" }, shell: "bash" });
    watcher.read?.({ kind: "idle", waitingForInput: false });
    watcher.read?.({ kind: "output", sequence: 1, bytesBase64: "", waitingForInput: true });
    watcher.read?.({ kind: "output", sequence: 2, bytesBase64: "", waitingForInput: true });
    watcher.read?.({ kind: "idle", handedBack: { code: 0 } });
    watcher.read?.({ kind: "idle", handedBack: { code: 0 } });
    expect(seen).toEqual([
      { shell: "bash" },
      { shell: "bash", waiting: true, handedBack: undefined },
      { shell: "bash", waiting: false, handedBack: { code: 0, signal: null } },
    ]);
  });
});
