// One terminal pane's connection to its terminal: starts (or rejoins) it at
// the view's size, pumps its output into the view, sends keystrokes and size
// changes, and reports what the pane should show.

import { LatestOnly } from "../shared/latest_only";
import type { Failure } from "../bridge/failure";
import { InputQueue } from "./input_queue";
import { OutputPump, type PumpClock, systemClock } from "./output_pump";
import { ScreenWriter } from "./screen_writer";
import { type ExitStatus, type StartResult, type TerminalCommands, type TerminalSize, toldSize } from "./terminal_commands";
import type { TerminalView } from "./terminal_view";

// What the start did about the pane's previous session, when the core says.
export type RestoreOutcome = NonNullable<StartResult["restore"]>;

export type PaneState =
  | { phase: "starting" }
  | { phase: "running"; restore?: RestoreOutcome }
  | { phase: "exited"; status: ExitStatus }
  | { phase: "failed"; failure: Failure };

const kDefaultSize: TerminalSize = { columns: 80, rows: 24 };

// An agent pane that the start-up question "Resume agents" asks about does
// not start until the user answers; the pane keeps starting and asks again
// this often.
export const kAwaitingResumeCode = "terminal_resume_awaiting_choice";
export const kResumeRetryMs = 1000;

export class PaneSession {
  private readonly pump: OutputPump;
  private readonly input: InputQueue;
  private readonly resizer: LatestOnly<TerminalSize>;
  private readonly screen: ScreenWriter;
  private ended = false;
  // Set while the screen keeps the size of a terminal this window showed
  // before, until what the terminal replays has been painted.
  private holding = false;

  constructor(
    private readonly commands: TerminalCommands,
    private readonly view: TerminalView,
    private readonly report: (state: PaneState) => void,
    private readonly clock: PumpClock = systemClock,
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
    // A terminal this window showed before (in a pane since closed, or on a
    // screen since left) replays what it wrote for the size it was given
    // then: painted at another width, a line the shell wrapped itself lands
    // over its own start. The screen takes that size and the terminal keeps
    // it until the replay is painted; then both fit the pane.
    const told = toldSize(this.commands.sessionId);
    if (told !== null) {
      this.holding = true;
      this.view.resize(told);
    }
    const size = told ?? this.view.fit() ?? kDefaultSize;
    let started = await this.commands.start(size);
    while (!started.ok && started.failure.kind === "error" && started.failure.code === kAwaitingResumeCode && !this.ended) {
      await this.clock.sleep(kResumeRetryMs);
      if (this.ended) return;
      started = await this.commands.start(size);
    }
    if (this.ended) return;
    if (!started.ok) {
      this.fail(started.failure);
      return;
    }
    this.view.onData((data) => void this.input.push(data));
    this.view.onResize((next) => void this.resizer.submit(next));
    // The grid may have changed while the start was on its way.
    const now = this.view.size();
    if (!this.holding && (now.columns !== size.columns || now.rows !== size.rows)) void this.resizer.submit(now);
    const restore = started.value.restore;
    this.report(restore ? { phase: "running", restore } : { phase: "running" });
    this.pump.start();
  }

  // Fits the screen to the pane (its element changed size), unless it keeps
  // the terminal's size for a replay still being painted.
  fit(): void {
    if (!this.holding) this.view.fit();
  }

  // Whether anyone can see the pane: a hidden pane's screen takes its
  // output at a bounded rate and catches up once shown.
  setShown(shown: boolean): void {
    this.pump.setHidden(!shown);
    this.screen.setHidden(!shown);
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
      caughtUp: () => void this.replayed(),
    };
  }

  private async replayed() {
    if (!this.holding) return;
    await this.screen.painted();
    this.holding = false;
    if (!this.ended) this.view.fit();
  }
}

export function exitSentence(status: ExitStatus): string {
  if (status.signal !== null) return `The process ended on signal ${status.signal}.`;
  if (status.code !== null) return `The process exited with code ${status.code}.`;
  return "The process ended.";
}

const kFreshReasons: Record<NonNullable<RestoreOutcome["reason"]>, string> = {
  noConversation: "there was no conversation to reopen",
  providerNotResumable: "this program cannot reopen its conversation",
  noMessages: "the saved conversation had no messages",
  beforeFirstReply: "the conversation had no reply yet",
  archived: "earlier conversations are kept in the archive",
  ssh: "conversations are not reopened over SSH",
  wsl: "conversations are not reopened in WSL",
  namedAgent: "its first start in this run of Velmora",
};

// The sentence a pane shows about its restore.
export function restoreSentence(restore: RestoreOutcome): string {
  switch (restore.kind) {
    case "reattached":
      return "Rejoined its terminal, which was still running.";
    case "resumed":
      return "Reopened its previous conversation.";
    case "resumedAtRoot":
      return "Reopened its previous conversation in the workspace folder, since its own folder is gone.";
    case "newShell":
      return "A new shell, below the screen it had before.";
    case "startedFresh":
      return restore.reason ? `Started fresh: ${kFreshReasons[restore.reason]}.` : "Started fresh.";
  }
}
