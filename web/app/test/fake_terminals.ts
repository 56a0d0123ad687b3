// Stand-ins for terminal panes' tests: a core that keeps terminals by
// session id (output the test queues, input it records) and a screen that
// records what it was asked to paint.

import type { TerminalSize } from "../src/terminal/terminal_commands";
import type { TerminalView } from "../src/terminal/terminal_view";
import type { FakeBridge } from "./fake_bridge";

type Answer = (
  | { kind: "output"; sequence: number; bytesBase64: string }
  | { kind: "exited"; sequence: number; status: { code: number | null; signal: string | null } }
  | { kind: "idle" }
) &
  Record<string, unknown>;

class FakeTerminal {
  input = "";
  sequence = 0;
  size: TerminalSize;
  private answers: Answer[] = [];
  private waiter: ((answer: Answer) => void) | null = null;
  // What every answer says beside the output (waitingForInput, handedBack).
  private beside: Record<string, unknown> = {};

  constructor(size: TerminalSize) {
    this.size = size;
  }

  emit(text: string) {
    this.push({ kind: "output", sequence: this.sequence++, bytesBase64: btoa(text) });
  }

  exit(code: number) {
    this.push({ kind: "exited", sequence: this.sequence++, status: { code, signal: null } });
  }

  // Says `beside` with every answer from now on, at once in an idle one.
  say(beside: Record<string, unknown>) {
    this.beside = beside;
    this.push({ kind: "idle" });
  }

  // Answers at once when output is queued, else when some arrives (a core
  // that never answers idle keeps the test quiet).
  read(): Promise<Answer> {
    const next = this.answers.shift();
    if (next !== undefined) return Promise.resolve(next);
    return new Promise((resolve) => (this.waiter = resolve));
  }

  private push(bare: Answer) {
    const answer = { ...bare, ...this.beside };
    if (this.waiter !== null) {
      const resolve = this.waiter;
      this.waiter = null;
      resolve(answer);
    } else {
      this.answers.push(answer);
    }
  }
}

export class FakeTerminals {
  readonly terminals = new Map<string, FakeTerminal>();
  readonly terminated: string[] = [];

  // `shell`: the shell's name the starts answer with, if any.
  constructor(private readonly shell?: string) {}

  install(bridge: FakeBridge): this {
    const session = (args: Record<string, unknown>) => (args.request as { sessionId: string }).sessionId;
    const terminal = (args: Record<string, unknown>) => {
      const found = this.terminals.get(session(args));
      if (found === undefined) throw { code: "invalid_request", message: "The terminal request is invalid." };
      return found;
    };
    bridge
      .on("start_terminal", (args) => {
        const request = args.request as { sessionId: string; columns: number; rows: number };
        const attached = this.terminals.has(request.sessionId);
        if (!attached) this.terminals.set(request.sessionId, new FakeTerminal({ columns: request.columns, rows: request.rows }));
        const started = { sessionId: request.sessionId, attachedToExisting: attached, host: { backend: "posix", buildNumber: null } };
        return this.shell === undefined ? started : { ...started, shell: this.shell };
      })
      .on("read_terminal_output", (args) => terminal(args).read())
      .on("write_terminal", (args) => {
        terminal(args).input += (args.request as { input: string }).input;
        return null;
      })
      .on("resize_terminal", (args) => {
        const { columns, rows } = args.request as TerminalSize;
        terminal(args).size = { columns, rows };
        return null;
      })
      .on("terminate_terminal", (args) => {
        this.terminated.push(session(args));
        return { terminated: this.terminals.delete(session(args)) };
      });
    return this;
  }

  get(sessionId: string): FakeTerminal {
    const found = this.terminals.get(sessionId);
    if (found === undefined) throw new Error(`no terminal ${sessionId}`);
    return found;
  }
}

export class FakeView implements TerminalView {
  static made: FakeView[] = [];
  painted = "";
  disposed = false;
  // The grid that fits the pane, and the one set in its place until the next fit.
  grid: TerminalSize = { columns: 100, rows: 30 };
  resized: TerminalSize | null = null;
  private dataListener: (data: string) => void = () => {};
  private commandEndListener: () => void = () => {};

  constructor() {
    FakeView.made.push(this);
  }

  open() {}
  write(bytes: Uint8Array | string, painted?: () => void) {
    this.painted += typeof bytes === "string" ? bytes : new TextDecoder().decode(bytes);
    painted?.();
  }
  onData(listener: (data: string) => void) {
    this.dataListener = listener;
  }
  onResize() {}
  fit() {
    this.resized = null;
    return this.grid;
  }
  resize(size: TerminalSize) {
    this.resized = size;
  }
  size() {
    return this.resized ?? this.grid;
  }
  focus() {}
  selection() {
    return "";
  }
  paste(text: string) {
    this.dataListener(text);
  }
  filterKeys() {}
  dispose() {
    this.disposed = true;
  }
  // What the user types.
  type(text: string) {
    this.dataListener(text);
  }
  onCommandEnd(listener: () => void) {
    this.commandEndListener = listener;
  }
  // The shell's mark that a command ended.
  endCommand() {
    this.commandEndListener();
  }
}

export const fakeViews = () => new FakeView();
