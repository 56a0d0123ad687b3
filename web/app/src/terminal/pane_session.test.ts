import { describe, expect, it } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { FakeTerminals, FakeView } from "../../test/fake_terminals";
import { CommandClient } from "../bridge/command_client";
import { type PaneState, PaneSession, kPaintHighWater, kPaintLowWater } from "./pane_session";
import { TerminalCommands } from "./terminal_commands";

// A screen that paints only when the test says so.
class SlowView extends FakeView {
  pending: (() => void)[] = [];
  override write(bytes: Uint8Array | string, painted?: () => void) {
    super.write(bytes);
    if (painted) this.pending.push(painted);
  }
  paint(count = this.pending.length) {
    for (const done of this.pending.splice(0, count)) done();
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const kSession = "0190c4f2-5a3b-7c1d-8e9f-0000000000c1";

describe("a pane's session", () => {
  it("stops reading while the screen is behind and resumes once it caught up", async () => {
    const bridge = new FakeBridge();
    const terminals = new FakeTerminals().install(bridge);
    const view = new SlowView();
    const states: PaneState[] = [];
    const commands = new TerminalCommands(new CommandClient(bridge), kSession, { kind: "workspace", workspaceId: kSession, profile: { kind: "default" } });
    const session = new PaneSession(commands, view, (state) => states.push(state));
    await session.start();
    expect(states.at(-1)).toEqual({ phase: "running" });
    expect(terminals.get(kSession).size).toEqual({ columns: 100, rows: 30 });

    const chunk = "x".repeat(64 * 1024);
    const chunks = Math.ceil(kPaintHighWater / chunk.length) + 4;
    for (let i = 0; i < chunks; i++) terminals.get(kSession).emit(chunk);
    for (let i = 0; i < 20; i++) await settle();
    // Handed over: up to the high-water mark and one chunk past it.
    const held = view.pending.length;
    expect(held * chunk.length).toBeGreaterThan(kPaintHighWater);
    expect(held).toBeLessThan(chunks);
    const reads = bridge.callsOf("read_terminal_output").length;

    // Painting down to just above the low-water mark does not resume it.
    view.paint(held - Math.floor(kPaintLowWater / chunk.length) - 1);
    for (let i = 0; i < 5; i++) await settle();
    expect(bridge.callsOf("read_terminal_output").length).toBe(reads);
    view.paint();
    for (let i = 0; i < 20; i++) await settle();
    view.paint();
    for (let i = 0; i < 20; i++) await settle();
    expect(view.painted.length).toBe(chunks * chunk.length);
    // The read in flight stays open (the fake core never answers idle).
    void session.detach();
  });
});
