import { describe, expect, it } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { FakeTerminals, FakeView } from "../../test/fake_terminals";
import { CommandClient } from "../bridge/command_client";
import { kAwaitingResumeCode, kResumeRetryMs, type PaneState, PaneSession } from "./pane_session";
import { kReadsAhead } from "./output_pump";
import { kPaintHighWater } from "./screen_writer";
import { TerminalCommands } from "./terminal_commands";

// A screen that parses only when the test says so; it records the size of
// each write it still has to parse.
class SlowView extends FakeView {
  pending: { size: number; done: () => void }[] = [];
  override write(bytes: Uint8Array | string, painted?: () => void) {
    super.write(bytes);
    if (painted) this.pending.push({ size: bytes.length, done: painted });
  }
  paint() {
    for (const { done } of this.pending.splice(0)) done();
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const kSession = "0190c4f2-5a3b-7c1d-8e9f-0000000000c1";

describe("a pane's session", () => {
  it("stops reading while the screen is behind, joins what waits, and resumes once it caught up", async () => {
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
    // The screen parses the first answer; the loop handed over answers up to
    // one past the high-water mark and stopped reading (several reads are
    // out, since the answers came back full).
    const handed = Math.floor(kPaintHighWater / chunk.length) + 1;
    expect(view.pending.map(({ size }) => size)).toEqual([chunk.length]);
    expect(bridge.callsOf("read_terminal_output").length).toBe(handed + kReadsAhead);

    // Once it has parsed that, it gets the rest as one write; the screen
    // still holds more than the low-water mark, so the loop still waits.
    view.paint();
    for (let i = 0; i < 5; i++) await settle();
    expect(view.pending.map(({ size }) => size)).toEqual([(handed - 1) * chunk.length]);
    expect(bridge.callsOf("read_terminal_output").length).toBe(handed + kReadsAhead);

    for (let round = 0; round < 4 && view.painted.length < chunks * chunk.length; round++) {
      view.paint();
      for (let i = 0; i < 20; i++) await settle();
    }
    expect(view.painted.length).toBe(chunks * chunk.length);
    // The read in flight stays open (the fake core never answers idle).
    void session.detach();
  });

  it("keeps starting an agent pane held for the answer to Resume agents, and starts it once answered", async () => {
    const bridge = new FakeBridge();
    new FakeTerminals().install(bridge);
    const started = bridge.handlerOf("start_terminal");
    let answered = false;
    bridge.on("start_terminal", (args) => {
      if (!answered) throw { code: kAwaitingResumeCode, message: "Waiting for your answer to Resume agents." };
      return started(args);
    });
    const slept: number[] = [];
    const clock = {
      now: () => 0,
      // The waits before the answer are the start's; the output loop's come after.
      sleep: async (ms: number) => {
        if (!answered) {
          slept.push(ms);
          answered = slept.length === 3;
        }
        await settle();
      },
    };
    const states: PaneState[] = [];
    const owner = { kind: "workspaceLaunch" as const, workspaceId: kSession, paneId: kSession, engine: "claude-code" as const };
    const session = new PaneSession(new TerminalCommands(new CommandClient(bridge), kSession, owner), new FakeView(), (state) => states.push(state), clock);
    await session.start();
    expect(slept).toEqual([kResumeRetryMs, kResumeRetryMs, kResumeRetryMs]);
    expect(bridge.callsOf("start_terminal").length).toBe(4);
    expect(states).toEqual([{ phase: "starting" }, { phase: "running" }]);
  });
});

// A screen that records, in order, the sizes it is given and what it
// paints; a fit that changes its size tells the pane.
class RecordingView extends FakeView {
  events: string[] = [];
  private tell: (size: { columns: number; rows: number }) => void = () => {};
  override onResize(listener?: (size: { columns: number; rows: number }) => void) {
    if (listener) this.tell = listener;
  }
  override write(bytes: Uint8Array | string, painted?: () => void) {
    this.events.push(`paint ${typeof bytes === "string" ? bytes : new TextDecoder().decode(bytes)}`);
    super.write(bytes, painted);
  }
  override fit() {
    this.events.push("fit");
    const before = this.size();
    const fitted = super.fit();
    if (fitted.columns !== before.columns || fitted.rows !== before.rows) this.tell(fitted);
    return fitted;
  }
  override resize(size: { columns: number; rows: number }) {
    this.events.push(`size ${size.columns}x${size.rows}`);
    super.resize(size);
  }
}

describe("a pane that rejoins a terminal it showed before", () => {
  it("paints what the terminal replays at the size it had, then fits the pane and tells the terminal", async () => {
    const bridge = new FakeBridge();
    const terminals = new FakeTerminals().install(bridge);
    const owner = { kind: "workspace" as const, workspaceId: kSession, profile: { kind: "default" as const } };
    const first = new PaneSession(new TerminalCommands(new CommandClient(bridge), kSession, owner), new FakeView(), () => {});
    await first.start();
    void first.detach();

    // Back on a wider pane: the core first replays what the terminal wrote.
    const reads = bridge.handlerOf("read_terminal_output");
    let replayed = false;
    bridge.on("read_terminal_output", (args) => {
      if (replayed) return reads(args);
      replayed = true;
      return { kind: "output", sequence: 0, bytesBase64: btoa("wrapped line"), replay: true };
    });
    const view = new RecordingView();
    view.grid = { columns: 140, rows: 30 };
    const again = new PaneSession(new TerminalCommands(new CommandClient(bridge), kSession, owner), view, () => {});
    await again.start();
    again.fit();
    for (let i = 0; i < 5; i++) await settle();
    expect(bridge.callsOf("start_terminal").at(-1)!.args.request).toMatchObject({ columns: 100, rows: 30 });
    expect(view.events).toEqual(["size 100x30", "paint wrapped line"]);

    terminals.get(kSession).emit("$ ");
    for (let i = 0; i < 5; i++) await settle();
    // What the terminal wrote meanwhile was written for that size too.
    expect(view.events).toEqual(["size 100x30", "paint wrapped line", "paint $ ", "fit"]);
    expect(bridge.callsOf("resize_terminal").map((call) => call.args.request)).toMatchObject([{ columns: 140, rows: 30 }]);
    void again.detach();
  });
});
