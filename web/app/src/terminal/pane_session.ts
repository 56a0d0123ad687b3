// One terminal pane's connection to its terminal: starts (or rejoins) it at
// the view's size, pumps its output into the view, sends keystrokes and size
// changes, and reports what the pane should show.

import { LatestOnly } from "../shared/latest_only";
import type { Failure } from "../bridge/failure";
import { InputQueue } from "./input_queue";
import { OutputPump, type PumpClock, systemClock } from "./output_pump";
import { ScreenWriter } from "./screen_writer";
import type { ExitStatus, TerminalCommands, TerminalSize } from "./terminal_commands";
import type { TerminalView } from "./terminal_view";

export type PaneState =
  | { phase: "starting" }
  | { phase: "running" }
  | { phase: "exited"; status: ExitStatus }
  | { phase: "failed"; failure: Failure };

const kDefaultSize: TerminalSize = { columns: 80, rows: 24 };

export class PaneSession {
  private readonly pump: OutputPump;
  private readonly input: InputQueue;
  private readonly resizer: LatestOnly<TerminalSize>;
  private readonly screen: ScreenWriter;
  private ended = false;

  constructor(
    private readonly commands: TerminalCommands,
    private readonly view: TerminalView,
    private readonly report: (state: PaneState) => void,
    clock: PumpClock = systemClock,
  ) {
    this.screen = new ScreenWriter(view);
    this.pump = new OutputPump(() => commands.read(), this.sink(), clock);
    this.input = new InputQueue(
      (text) => commands.write(text),
      (failure) => this.fail(failure),
    );
    this.resizer = new LatestOnly(async (size) => {
      const outcome = await commands.resize(size);
      if (!outcome.ok && outcome.failure.kind === "error") console.warn(`resize_terminal: ${outcome.failure.message}`);
    });
  }

  async start(): Promise<void> {
    this.report({ phase: "starting" });
    const size = this.view.fit() ?? kDefaultSize;
    const started = await this.commands.start(size);
    if (this.ended) return;
    if (!started.ok) {
      this.fail(started.failure);
      return;
    }
    this.view.onData((data) => void this.input.push(data));
    this.view.onResize((next) => void this.resizer.submit(next));
    // The grid may have changed while the start was on its way.
    const now = this.view.size();
    if (now.columns !== size.columns || now.rows !== size.rows) void this.resizer.submit(now);
    this.report({ phase: "running" });
    this.pump.start();
  }

  type(text: string): Promise<void> {
    return this.input.push(text);
  }

  // Stops the output loop; the terminal itself keeps running.
  detach(): Promise<void> {
    this.ended = true;
    this.screen.release();
    return this.pump.stop();
  }

  private fail(failure: Failure) {
    if (this.ended) return;
    void this.pump.stop();
    this.report({ phase: "failed", failure });
  }

  private sink() {
    return {
      write: (bytes: Uint8Array) => this.screen.write(bytes),
      exited: (status: ExitStatus) => {
        if (!this.ended) this.report({ phase: "exited", status });
      },
      failed: (failure: Failure) => this.fail(failure),
    };
  }
}

export function exitSentence(status: ExitStatus): string {
  if (status.signal !== null) return `The process ended on signal ${status.signal}.`;
  if (status.code !== null) return `The process exited with code ${status.code}.`;
  return "The process ended.";
}
